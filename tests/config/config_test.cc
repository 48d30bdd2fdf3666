#include "orvex/config/config.h"

#include <gtest/gtest.h>

namespace orvex::config {
namespace {

TEST(NormalizeProviderTypeTest, MapsOpenAIStyleServersAndKeepsUnknownTypesVerbatim) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {" VLLM ", "openai_compat"},
      {"SGLang", "openai_compat"},
      {"lemonade", "openai_compat"},
      {"vllm-mlx", "openai_compat"},
      {"openai_api", "openai_compat"},
      {"OpenAI_Compat", "openai_compat"},
      {"velmora_claude", "openai_compat"},
      {"velmora_openai", "openai_compat"},
      {"\tvllm\r\n", "openai_compat"},
      {"\xC2\xA0vllm\xE3\x80\x80", "openai_compat"},  // no-break and ideographic spaces
      {"Ollama", "ollama"},
      {" ollama", "ollama"},
      {"CLI", "cli"},
      // Anything else comes back exactly as written: not trimmed, not lowered.
      {" Custom ", " Custom "},
      {"mock", "mock"},
      {"Mock", "Mock"},
      {"", ""},
      {"   ", "   "},
      {"vllm x", "vllm x"},
      {"vllm_mlx", "vllm_mlx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type \"" + c.in + "\"");
    EXPECT_EQ(NormalizeProviderType(c.in), c.want);
  }
}

TEST(TrimSpaceTest, RemovesAsciiAndUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xC2\x85x\xC2\xA0", "x"},                  // U+0085, U+00A0
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xAF", "x"},  // U+2000, U+200A, U+202F
      {"\xE1\x9A\x80x\xE2\x81\x9F\xE2\x80\xA8\xE2\x80\xA9", "x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B (zero width space) is not white space
      {"\xC2\xA9x", "\xC2\xA9x"},          // U+00A9 shares the lead byte of U+00A0
      {"x\xA0", "x\xA0"},                  // a lone continuation byte stays
      {"é ", "é"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input \"" + c.in + "\"");
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
  EXPECT_EQ(ToLower("VLLM-Mlx É"), "vllm-mlx É");
}

TEST(ProviderEnabledTest, AbsentMeansEnabledOnlyExplicitFalseDisables) {
  NodeProviderConf p;
  EXPECT_TRUE(ProviderEnabled(p));
  p.Enabled = true;
  EXPECT_TRUE(ProviderEnabled(p));
  p.Enabled = false;
  EXPECT_FALSE(ProviderEnabled(p));
}

TEST(CompletionMarkerConfTest, EmptyOnlyWithNeitherLineNorRegex) {
  EXPECT_TRUE(CompletionMarkerConf{}.Empty());
  EXPECT_FALSE((CompletionMarkerConf{"DONE", ""}.Empty()));
  EXPECT_FALSE((CompletionMarkerConf{"", "^done$"}.Empty()));
  EXPECT_FALSE((CompletionMarkerConf{"DONE", "^done$"}.Empty()));
}

TEST(NodeProviderConfValidateTest, AcceptsCompilableTypesAndAdapterReferences) {
  for (const char* type : {"ollama", " OLLAMA ", "vllm", "SGLang", "openai_compat", "cli", "velmora_openai"}) {
    SCOPED_TRACE(type);
    NodeProviderConf p;
    p.ID = "p1";
    p.Type = type;
    EXPECT_TRUE(p.Validate().ok());
  }
  // A provider that runs on a declared adapter instance is not compiled on
  // its own, so its type is not checked.
  NodeProviderConf ref;
  ref.ID = "p2";
  ref.Type = "anything";
  ref.Adapter = "ollama-main";
  EXPECT_TRUE(ref.Validate().ok());
}

TEST(NodeProviderConfValidateTest, RejectsUnsupportedTypesWithIdAndTypeAsWritten) {
  struct Case {
    std::string id, type, want;
  };
  const Case cases[] = {
      {"p1", " Custom ", R"(provider "p1": unsupported type " Custom " for provider-first compile)"},
      {"mock", "mock", R"(provider "mock": unsupported type "mock" for provider-first compile)"},
      {"", "", R"(provider "": unsupported type "" for provider-first compile)"},
      {"a\"b", "x\ny", R"(provider "a\"b": unsupported type "x\ny" for provider-first compile)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    NodeProviderConf p;
    p.ID = c.id;
    p.Type = c.type;
    p.Enabled = true;
    auto st = p.Validate();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace orvex::config
