// Redaction of the fields marked `secret` in the wire schema.

#include "orvex/config/secrets.h"

#include <gtest/gtest.h>
#include <google/protobuf/util/json_util.h>

#include "orvex/runtime.pb.h"

namespace orvex::config {
namespace {

TEST(RedactValue, EachKindHidesItsSecretAndKeepsTheRest) {
  struct Case {
    orvex::SecretKind kind;
    std::string in, want;
  } cases[] = {
      {orvex::SECRET_KIND_VALUE, "Bearer sk-123", "<redacted>"},
      {orvex::SECRET_KIND_VALUE, "", ""},
      {orvex::SECRET_KIND_ENV_VALUE, "AGENT_API_KEY=sk-123", "AGENT_API_KEY=<redacted>"},
      {orvex::SECRET_KIND_ENV_VALUE, "A=b=c", "A=<redacted>"},
      {orvex::SECRET_KIND_ENV_VALUE, "EMPTY=", "EMPTY="},
      {orvex::SECRET_KIND_ENV_VALUE, "sk-no-name", "<redacted>"},
      {orvex::SECRET_KIND_ENV_VALUE, "=sk-123", "<redacted>"},
      {orvex::SECRET_KIND_URL_USERINFO, "http://user:pw@host:8000/v1", "http://<redacted>@host:8000/v1"},
      {orvex::SECRET_KIND_URL_USERINFO, "https://tok@host", "https://<redacted>@host"},
      {orvex::SECRET_KIND_URL_USERINFO, "http://u:p@ss@host/x@y", "http://<redacted>@host/x@y"},
      {orvex::SECRET_KIND_URL_USERINFO, "http://host:8000/v1?to=a@b", "http://host:8000/v1?to=a@b"},
      {orvex::SECRET_KIND_URL_USERINFO, "http://127.0.0.1:11434", "http://127.0.0.1:11434"},
      {orvex::SECRET_KIND_URL_USERINFO, "user:pw@host/v1", "<redacted>@host/v1"},
      {orvex::SECRET_KIND_NONE, "plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactValue(c.kind, c.in), c.want);
  }
}

// Credentials in a URL's query string: the values of secret parameters go,
// everything else (other parameters, the fragment, empty values) stays.
TEST(RedactURL, HidesSecretQueryValues) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://api.example/v1?api_key=sk-1", "https://api.example/v1?api_key=<redacted>"},
      {"https://api.example/v1?key=abc&model=m", "https://api.example/v1?key=<redacted>&model=m"},
      {"https://api.example/v1?model=m&token=t-1#part", "https://api.example/v1?model=m&token=<redacted>#part"},
      {"https://api.example/v1?access_token=a1&refresh_token=r1",
       "https://api.example/v1?access_token=<redacted>&refresh_token=<redacted>"},
      {"https://api.example/?X-Api-Key=k1&Key=k2&APIKEY=k3",
       "https://api.example/?X-Api-Key=<redacted>&Key=<redacted>&APIKEY=<redacted>"},
      {"https://api.example/?client_secret=c1&password=p%26q&sig=s1",
       "https://api.example/?client_secret=<redacted>&password=<redacted>&sig=<redacted>"},
      {"http://u:pw@api.example:8000/v1?key=k1", "http://<redacted>@api.example:8000/v1?key=<redacted>"},
      {"https://api.example/v1?key=k1=k2&&token=", "https://api.example/v1?key=<redacted>&&token="},
      // Not secrets: other names, a name without a value, the fragment.
      {"https://api.example/v1?monkey=1&keyboard=2&key_id=3", "https://api.example/v1?monkey=1&keyboard=2&key_id=3"},
      {"https://api.example/v1?key", "https://api.example/v1?key"},
      {"https://api.example/v1#token=t", "https://api.example/v1#token=t"},
      {"https://api.example/v1?to=a@b", "https://api.example/v1?to=a@b"},
      {"https://api.example/v1?", "https://api.example/v1?"},
      {"http://127.0.0.1:11434", "http://127.0.0.1:11434"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactURL(c.in), c.want);
    EXPECT_EQ(RedactValue(orvex::SECRET_KIND_URL_USERINFO, c.in), c.want);
  }
  // Where URLs are shown: a payload's endpoints.
  orvex::NodeConfigPayload p;
  auto* oc = p.add_adapters();
  oc->mutable_openai_compat()->set_endpoint("https://api.example/v1?api_key=sk-query-1");
  auto* ol = p.add_adapters();
  ol->mutable_ollama()->set_base_url("http://127.0.0.1:11434/?token=tok-query-2");
  const orvex::NodeConfigPayload r = Redacted(p);
  EXPECT_EQ(r.adapters(0).openai_compat().endpoint(), "https://api.example/v1?api_key=<redacted>");
  EXPECT_EQ(r.adapters(1).ollama().base_url(), "http://127.0.0.1:11434/?token=<redacted>");
}

// Every marked field of a node payload, at every depth (map values, list
// elements, messages inside map values), and nothing unmarked.
TEST(RedactSecrets, FindsEveryMarkedFieldOfAPayload) {
  orvex::NodeConfigPayload p;
  auto* cli = p.add_adapters();
  cli->set_type("cli");
  auto& prof = (*cli->mutable_cli()->mutable_profiles())["agent"];
  prof.set_command("/usr/bin/agent");
  prof.add_args("--model=x");
  prof.add_env("AGENT_API_KEY=sk-env-1");
  prof.add_env("MODE=plain-but-secret-too");
  auto* oc = p.add_adapters();
  oc->set_type("openai_compat");
  oc->mutable_openai_compat()->set_endpoint("https://svc:pw-1@api.example/v1");
  (*oc->mutable_openai_compat()->mutable_headers())["Authorization"] = "Bearer sk-hdr-1";
  auto* ol = p.add_adapters();
  ol->set_type("ollama");
  ol->mutable_ollama()->set_base_url("http://admin:pw-2@127.0.0.1:11434");
  auto* vl = p.add_adapters();
  vl->set_type("vllm");
  vl->mutable_vllm()->set_endpoint("http://tok-3@127.0.0.1:8000/v1");
  p.mutable_runtime()->set_concurrency(2);

  const orvex::NodeConfigPayload r = Redacted(p);
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(r, &json).ok());
  for (const char* secret : {"sk-env-1", "plain-but-secret-too", "pw-1", "sk-hdr-1", "pw-2", "tok-3"}) {
    EXPECT_EQ(json.find(secret), std::string::npos) << secret << " in " << json;
  }
  const auto& rp = r.adapters(0).cli().profiles().at("agent");
  EXPECT_EQ(rp.env(0), "AGENT_API_KEY=<redacted>");
  EXPECT_EQ(rp.env(1), "MODE=<redacted>");
  EXPECT_EQ(rp.command(), "/usr/bin/agent");
  EXPECT_EQ(rp.args(0), "--model=x");
  EXPECT_EQ(r.adapters(1).openai_compat().endpoint(), "https://<redacted>@api.example/v1");
  EXPECT_EQ(r.adapters(1).openai_compat().headers().at("Authorization"), "<redacted>");
  EXPECT_EQ(r.adapters(2).ollama().base_url(), "http://<redacted>@127.0.0.1:11434");
  EXPECT_EQ(r.adapters(3).vllm().endpoint(), "http://<redacted>@127.0.0.1:8000/v1");
  EXPECT_EQ(r.runtime().concurrency(), 2);
  // Unset messages stay unset; the original is untouched.
  EXPECT_FALSE(rp.has_completion_marker());
  EXPECT_EQ(p.adapters(0).cli().profiles().at("agent").env(0), "AGENT_API_KEY=sk-env-1");
}

TEST(RedactSecrets, RegistrationTokenIsMarked) {
  orvex::RegisterRequest req;
  req.set_token("tok-register");
  EXPECT_EQ(Redacted(req).token(), "<redacted>");
}

}  // namespace
}  // namespace orvex::config
