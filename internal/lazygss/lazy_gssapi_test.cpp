/*
 * Runs the forwarding entry points against the real Kerberos library, so the machine running the
 * tests must have it installed. Names are imported, shown and released, which takes one object
 * through several forwarded calls and shows that they all reach the same library. Another test
 * compares the locally defined name types with the library's own.
 */
#include <dlfcn.h>
#include <gssapi/gssapi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

// This test links the forwarding definitions, not the library, so every call
// below reaches the library only through them.

namespace {

std::string Text(const gss_buffer_desc& buffer) {
  return {static_cast<const char*>(buffer.value), buffer.length};
}

// Compares contents, because the local descriptors and the library's live at different addresses.
// The length test comes first and keeps memcmp inside both arrays.
bool SameOid(gss_OID a, gss_OID b) {
  return a->length == b->length && std::memcmp(a->elements, b->elements, a->length) == 0;
}

TEST(LazyGssapi, NameRoundTripsThroughTheLoadedLibrary) {
  OM_uint32 minor = 1;
  std::string user = "alice";
  gss_buffer_desc input{user.size(), user.data()};
  gss_name_t name = GSS_C_NO_NAME;
  ASSERT_EQ(gss_import_name(&minor, &input, GSS_C_NT_USER_NAME, &name), GSS_S_COMPLETE);

  gss_buffer_desc shown{0, nullptr};
  gss_OID shown_type = GSS_C_NO_OID;
  ASSERT_EQ(gss_display_name(&minor, name, &shown, &shown_type), GSS_S_COMPLETE);
  EXPECT_EQ(Text(shown), "alice");
  ASSERT_NE(shown_type, GSS_C_NO_OID);
  EXPECT_TRUE(SameOid(shown_type, GSS_C_NT_USER_NAME));

  EXPECT_EQ(gss_release_buffer(&minor, &shown), GSS_S_COMPLETE);
  EXPECT_EQ(gss_release_name(&minor, &name), GSS_S_COMPLETE);
  // A release sets the caller's handle back to the null name, which shows that the pointer itself
  // was forwarded and not a copy of the handle.
  EXPECT_EQ(name, GSS_C_NO_NAME);
}

TEST(LazyGssapi, NameTypesHaveTheLibrarysBytes) {
  void* handle = ::dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  const struct {
    const char* symbol;
    gss_OID ours;
  } cases[] = {
      {"GSS_C_NT_USER_NAME", GSS_C_NT_USER_NAME},
      {"GSS_C_NT_HOSTBASED_SERVICE", GSS_C_NT_HOSTBASED_SERVICE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    // dlsym gives the address of the library's variable, which itself holds a gss_OID, hence the
    // extra level of pointer.
    auto* theirs = static_cast<gss_OID*>(::dlsym(handle, c.symbol));
    ASSERT_NE(theirs, nullptr);
    EXPECT_TRUE(SameOid(*theirs, c.ours));
  }
}

TEST(LazyGssapi, HostBasedServiceNameImports) {
  OM_uint32 minor = 0;
  std::string service = "host@example.org";
  gss_buffer_desc input{service.size(), service.data()};
  gss_name_t name = GSS_C_NO_NAME;
  ASSERT_EQ(gss_import_name(&minor, &input, GSS_C_NT_HOSTBASED_SERVICE, &name), GSS_S_COMPLETE);
  EXPECT_EQ(gss_release_name(&minor, &name), GSS_S_COMPLETE);
}

TEST(LazyGssapi, StatusTextComesFromTheLibrary) {
  OM_uint32 minor = 0;
  // Has to start at zero, which asks for the first message of the status.
  OM_uint32 context = 0;
  gss_buffer_desc text{0, nullptr};
  ASSERT_EQ(
      gss_display_status(&minor, GSS_S_BAD_NAME, GSS_C_GSS_CODE, GSS_C_NO_OID, &context, &text),
      GSS_S_COMPLETE);
  EXPECT_FALSE(Text(text).empty());
  gss_release_buffer(&minor, &text);
}

}  // namespace
