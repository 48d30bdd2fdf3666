#----------------------------------------------------------------
# Generated CMake target import file for configuration "RelWithDebInfo".
#----------------------------------------------------------------

# Commands may need to know the format version.
set(CMAKE_IMPORT_FILE_VERSION 1)

# Import target "orvex::proto" for configuration "RelWithDebInfo"
set_property(TARGET orvex::proto APPEND PROPERTY IMPORTED_CONFIGURATIONS RELWITHDEBINFO)
set_target_properties(orvex::proto PROPERTIES
  IMPORTED_LINK_INTERFACE_LANGUAGES_RELWITHDEBINFO "CXX"
  IMPORTED_LOCATION_RELWITHDEBINFO "${_IMPORT_PREFIX}/lib/liborvex_proto.a"
  )

list(APPEND _cmake_import_check_targets orvex::proto )
list(APPEND _cmake_import_check_files_for_orvex::proto "${_IMPORT_PREFIX}/lib/liborvex_proto.a" )

# Import target "orvex::base" for configuration "RelWithDebInfo"
set_property(TARGET orvex::base APPEND PROPERTY IMPORTED_CONFIGURATIONS RELWITHDEBINFO)
set_target_properties(orvex::base PROPERTIES
  IMPORTED_LINK_INTERFACE_LANGUAGES_RELWITHDEBINFO "CXX"
  IMPORTED_LOCATION_RELWITHDEBINFO "${_IMPORT_PREFIX}/lib/liborvex_base.a"
  )

list(APPEND _cmake_import_check_targets orvex::base )
list(APPEND _cmake_import_check_files_for_orvex::base "${_IMPORT_PREFIX}/lib/liborvex_base.a" )

# Import target "orvex::config" for configuration "RelWithDebInfo"
set_property(TARGET orvex::config APPEND PROPERTY IMPORTED_CONFIGURATIONS RELWITHDEBINFO)
set_target_properties(orvex::config PROPERTIES
  IMPORTED_LINK_INTERFACE_LANGUAGES_RELWITHDEBINFO "CXX"
  IMPORTED_LOCATION_RELWITHDEBINFO "${_IMPORT_PREFIX}/lib/liborvex_config.a"
  )

list(APPEND _cmake_import_check_targets orvex::config )
list(APPEND _cmake_import_check_files_for_orvex::config "${_IMPORT_PREFIX}/lib/liborvex_config.a" )

# Import target "orvex::node" for configuration "RelWithDebInfo"
set_property(TARGET orvex::node APPEND PROPERTY IMPORTED_CONFIGURATIONS RELWITHDEBINFO)
set_target_properties(orvex::node PROPERTIES
  IMPORTED_LINK_INTERFACE_LANGUAGES_RELWITHDEBINFO "CXX"
  IMPORTED_LOCATION_RELWITHDEBINFO "${_IMPORT_PREFIX}/lib/liborvex_node.a"
  )

list(APPEND _cmake_import_check_targets orvex::node )
list(APPEND _cmake_import_check_files_for_orvex::node "${_IMPORT_PREFIX}/lib/liborvex_node.a" )

# Commands beyond this point should not need to know the version.
set(CMAKE_IMPORT_FILE_VERSION)
