# CMake generated Testfile for 
# Source directory: /work/main
# Build directory: /work/main/build/default
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("proto")
subdirs("src/orvex/base")
subdirs("src/orvex/link")
subdirs("src/orvex/config")
subdirs("src/orvex/node")
subdirs("src/orvex/events")
subdirs("src/orvex/dispatch")
subdirs("tests")
subdirs("bench")
subdirs("examples")
