// The GSSAPI entry points that libgit2 calls, loading the Kerberos
// library on the first call instead of at start-up. Only SSH and git
// transports with Kerberos sign-in need it, yet linked normally its seven
// shared objects are mapped and bound by every command before main runs.
// Without the library a call fails with GSS_S_UNAVAILABLE, as a mechanism
// that is not installed would.

#include <dlfcn.h>
#include <gssapi/gssapi.h>

namespace {

// A bare file name, so the dynamic loader finds it through its usual search path.
constexpr const char* kLibrary = "libgssapi_krb5.so.2";

// The static local is initialised once, even when several threads make the first call together. A
// failed load is remembered too: a null handle stays null until the process ends, and the load is
// not tried again. The handle is never closed, so the function pointers that Resolve keeps stay
// valid.
void* Library() {
  // RTLD_NOW binds the library's symbols during the load, so an unresolved one shows up here as a
  // null handle and not in the middle of a later call. RTLD_LOCAL keeps its symbols out of the
  // global scope.
  static void* const handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  return handle;
}

// The library's function of the caller's own type, or null.
template <auto Self>
decltype(Self) Resolve(const char* name) {
  // Each Self is its own instantiation with its own static, so the lookup by name runs once per
  // function and later calls ignore `name`. Searching through the handle finds the library's
  // definition and not the one of the same name below, which would call itself without end.
  static decltype(Self) const fn = [name] {
    void* handle = Library();
    return handle == nullptr ? nullptr : reinterpret_cast<decltype(Self)>(::dlsym(handle, name));
  }();
  return fn;
}

// Args are deduced from the wrapper's own parameters and passed on by value. A library that did
// not load and a symbol it does not have end the same way: the minor status is cleared if the
// caller gave one, and the other output parameters stay as they were, so callers must not read
// them after a failure.
template <auto Self, typename... Args>
OM_uint32 Forward(const char* name, OM_uint32* minor_status, Args... args) {
  if (auto fn = Resolve<Self>(name)) return fn(minor_status, args...);
  if (minor_status != nullptr) *minor_status = 0;
  return GSS_S_UNAVAILABLE;
}

// The name types by value: the library compares name types by their bytes.
gss_OID_desc user_name_oid = {10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x01")};
gss_OID_desc host_based_service_oid = {
    10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04")};

}  // namespace

extern "C" {

// Callers read these two as variables, not through a call, so they cannot wait for the library and
// have to be defined here. They point at static storage and must not be freed.
gss_OID GSS_C_NT_USER_NAME = &user_name_oid;
gss_OID GSS_C_NT_HOSTBASED_SERVICE = &host_based_service_oid;

// Takes the pointer and the symbol name from one token, so the type, the cached lookup and the
// name cannot drift apart. For example, QUIRN_GSS_FORWARD(gss_release_name, minor, name) becomes
// return Forward<&gss_release_name>("gss_release_name", minor, name).
#define QUIRN_GSS_FORWARD(fn, ...) return Forward<&fn>(#fn, __VA_ARGS__)

OM_uint32 gss_accept_sec_context(OM_uint32* minor, gss_ctx_id_t* context, gss_cred_id_t cred,
                                 gss_buffer_t input, gss_channel_bindings_t bindings,
                                 gss_name_t* source, gss_OID* mech, gss_buffer_t output,
                                 OM_uint32* flags, OM_uint32* time_rec, gss_cred_id_t* delegated) {
  QUIRN_GSS_FORWARD(gss_accept_sec_context, minor, context, cred, input, bindings, source, mech,
                    output, flags, time_rec, delegated);
}

OM_uint32 gss_acquire_cred(OM_uint32* minor, gss_name_t name, OM_uint32 time_req, gss_OID_set mechs,
                           gss_cred_usage_t usage, gss_cred_id_t* cred, gss_OID_set* actual_mechs,
                           OM_uint32* time_rec) {
  QUIRN_GSS_FORWARD(gss_acquire_cred, minor, name, time_req, mechs, usage, cred, actual_mechs,
                    time_rec);
}

OM_uint32 gss_add_oid_set_member(OM_uint32* minor, gss_OID member, gss_OID_set* set) {
  QUIRN_GSS_FORWARD(gss_add_oid_set_member, minor, member, set);
}

OM_uint32 gss_create_empty_oid_set(OM_uint32* minor, gss_OID_set* set) {
  QUIRN_GSS_FORWARD(gss_create_empty_oid_set, minor, set);
}

OM_uint32 gss_delete_sec_context(OM_uint32* minor, gss_ctx_id_t* context, gss_buffer_t output) {
  QUIRN_GSS_FORWARD(gss_delete_sec_context, minor, context, output);
}

OM_uint32 gss_display_name(OM_uint32* minor, gss_name_t name, gss_buffer_t output,
                           gss_OID* name_type) {
  QUIRN_GSS_FORWARD(gss_display_name, minor, name, output, name_type);
}

// The text for a status comes from the library as well. Without it this call also returns
// GSS_S_UNAVAILABLE and leaves `message_context` and `output` alone, so a caller looping over
// messages has to test the result.
OM_uint32 gss_display_status(OM_uint32* minor, OM_uint32 status, int status_type, gss_OID mech,
                             OM_uint32* message_context, gss_buffer_t output) {
  QUIRN_GSS_FORWARD(gss_display_status, minor, status, status_type, mech, message_context, output);
}

OM_uint32 gss_get_mic(OM_uint32* minor, gss_ctx_id_t context, gss_qop_t qop, gss_buffer_t message,
                      gss_buffer_t token) {
  QUIRN_GSS_FORWARD(gss_get_mic, minor, context, qop, message, token);
}

OM_uint32 gss_import_name(OM_uint32* minor, gss_buffer_t input, gss_OID name_type,
                          gss_name_t* output) {
  QUIRN_GSS_FORWARD(gss_import_name, minor, input, name_type, output);
}

OM_uint32 gss_indicate_mechs(OM_uint32* minor, gss_OID_set* mechs) {
  QUIRN_GSS_FORWARD(gss_indicate_mechs, minor, mechs);
}

// GSS_S_UNAVAILABLE counts as an error under GSS_ERROR, so a caller exchanging tokens in a loop
// stops at the first round when the library is missing.
OM_uint32 gss_init_sec_context(OM_uint32* minor, gss_cred_id_t cred, gss_ctx_id_t* context,
                               gss_name_t target, gss_OID mech, OM_uint32 req_flags,
                               OM_uint32 time_req, gss_channel_bindings_t bindings,
                               gss_buffer_t input, gss_OID* actual_mech, gss_buffer_t output,
                               OM_uint32* ret_flags, OM_uint32* time_rec) {
  QUIRN_GSS_FORWARD(gss_init_sec_context, minor, cred, context, target, mech, req_flags, time_req,
                    bindings, input, actual_mech, output, ret_flags, time_rec);
}

OM_uint32 gss_inquire_cred(OM_uint32* minor, gss_cred_id_t cred, gss_name_t* name,
                           OM_uint32* lifetime, gss_cred_usage_t* usage, gss_OID_set* mechs) {
  QUIRN_GSS_FORWARD(gss_inquire_cred, minor, cred, name, lifetime, usage, mechs);
}

OM_uint32 gss_inquire_cred_by_mech(OM_uint32* minor, gss_cred_id_t cred, gss_OID mech,
                                   gss_name_t* name, OM_uint32* initiator_lifetime,
                                   OM_uint32* acceptor_lifetime, gss_cred_usage_t* usage) {
  QUIRN_GSS_FORWARD(gss_inquire_cred_by_mech, minor, cred, mech, name, initiator_lifetime,
                    acceptor_lifetime, usage);
}

// The release calls go through the same handle as the calls that allocate, so memory is freed by
// the library that made it.
OM_uint32 gss_release_buffer(OM_uint32* minor, gss_buffer_t buffer) {
  QUIRN_GSS_FORWARD(gss_release_buffer, minor, buffer);
}

OM_uint32 gss_release_cred(OM_uint32* minor, gss_cred_id_t* cred) {
  QUIRN_GSS_FORWARD(gss_release_cred, minor, cred);
}

OM_uint32 gss_release_name(OM_uint32* minor, gss_name_t* name) {
  QUIRN_GSS_FORWARD(gss_release_name, minor, name);
}

OM_uint32 gss_release_oid_set(OM_uint32* minor, gss_OID_set* set) {
  QUIRN_GSS_FORWARD(gss_release_oid_set, minor, set);
}

// `present` is written by the library alone; it means something only when the call returns
// GSS_S_COMPLETE.
OM_uint32 gss_test_oid_set_member(OM_uint32* minor, gss_OID member, gss_OID_set set, int* present) {
  QUIRN_GSS_FORWARD(gss_test_oid_set_member, minor, member, set, present);
}

OM_uint32 gss_verify_mic(OM_uint32* minor, gss_ctx_id_t context, gss_buffer_t message,
                         gss_buffer_t token, gss_qop_t* qop_state) {
  QUIRN_GSS_FORWARD(gss_verify_mic, minor, context, message, token, qop_state);
}

}  // extern "C"
