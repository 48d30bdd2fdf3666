// Command-line agents run as child processes of the node (adapters.cli with
// its profiles, or a providers[] entry of type "cli" that is one profile).
#include "orvex/config/adapter_types/types.h"

namespace orvex::config::adapter_types {
namespace {

template <class Repeated>
void copyStrings(const std::vector<std::string>& from, Repeated* to) {
  to->Reserve(static_cast<int>(from.size()));
  for (const auto& s : from) to->Add(std::string(s));
}

void compileProvider(const NodeProviderConf& p, orvex::AdapterConfig* out) {
  orvex::CLIProfileConfig& prof = (*out->mutable_cli()->mutable_profiles())[p.ID];
  prof.set_command(p.Command);
  copyStrings(p.Args, prof.mutable_args());
  copyStrings(p.Env, prof.mutable_env());
  prof.set_mode(p.Mode);
  prof.set_output_format(p.OutputFormat);
  copyStrings(p.ResumeArgs, prof.mutable_resume_args());
  prof.set_no_double_dash(p.NoDoubleDash);
}

}  // namespace

const AdapterType kCLI{
    .name = "cli",
    .kind = AdapterKind::kRun,
    .providerTypes = {"cli"},
    .keys = {{"enabled"}, {"profiles"}},
    .providerKeys = {{"command"},
                     {"args"},
                     {"env", orvex::SECRET_KIND_ENV_VALUE},
                     {"mode"},
                     {"output_format"},
                     {"resume_args"},
                     {"no_double_dash"}},
    .compileProvider = compileProvider,
};

}  // namespace orvex::config::adapter_types
