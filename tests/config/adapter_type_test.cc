// The adapter type descriptors against the wire schema they map into.

#include "orvex/config/adapter_type.h"

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>

#include <set>
#include <string>

namespace orvex::config {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The secret fields of a payload member and of the messages it holds
// (map values, nested messages), by name, with their kind.
void secretFields(const Descriptor* d, std::set<std::pair<std::string, int>>& out, int depth = 0) {
  if (d == nullptr || depth > 3) return;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const int kind = f->options().GetExtension(orvex::secret);
    if (kind != orvex::SECRET_KIND_NONE) out.insert({f->name(), kind});
    if (f->is_map()) {
      secretFields(f->message_type()->map_value()->message_type(), out, depth + 1);
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      secretFields(f->message_type(), out, depth + 1);
    }
  }
}

// A descriptor that calls a key a secret while its payload field is not
// marked (or the other way round) would show a credential in some view.
TEST(AdapterTypes, SecretKeysAreExactlyTheSecretFieldsOfTheirPayloadMember) {
  const Descriptor* adapter = orvex::AdapterConfig::descriptor();
  ASSERT_FALSE(AdapterTypes().empty());
  for (const AdapterType* type : AdapterTypes()) {
    SCOPED_TRACE(std::string(type->name));
    const FieldDescriptor* member = adapter->FindFieldByName(std::string(type->name));
    ASSERT_NE(member, nullptr) << "no AdapterConfig member named after the type";
    ASSERT_NE(member->containing_oneof(), nullptr);
    std::set<std::pair<std::string, int>> marked;
    secretFields(member->message_type(), marked);
    std::set<std::pair<std::string, int>> declared;
    for (const auto& keys : {type->keys, type->providerKeys}) {
      for (const auto& k : keys) {
        if (k.secret != orvex::SECRET_KIND_NONE) declared.insert({std::string(k.name), k.secret});
      }
    }
    EXPECT_EQ(declared, marked);
  }
}

TEST(AdapterTypes, NamesAndProviderTypesAreUniqueAndLowerCase) {
  std::set<std::string_view> names, providerTypes;
  for (const AdapterType* type : AdapterTypes()) {
    SCOPED_TRACE(std::string(type->name));
    EXPECT_TRUE(names.insert(type->name).second);
    EXPECT_EQ(FindAdapterType(type->name), type);
    EXPECT_EQ(type->instances == nullptr, type->compileInstance == nullptr);
    for (std::string_view p : type->providerTypes) {
      EXPECT_TRUE(providerTypes.insert(p).second) << p;
      EXPECT_EQ(ToLower(TrimSpace(std::string(p))), p);
      EXPECT_EQ(AdapterTypeForProvider(" " + ToLower(std::string(p)) + " "), type);
    }
  }
  EXPECT_EQ(FindAdapterType("quantum"), nullptr);
  EXPECT_EQ(AdapterTypeForProvider("quantum"), nullptr);
}

}  // namespace
}  // namespace orvex::config
