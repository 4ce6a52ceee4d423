#pragma once

// What the transfer module (vorn-guard-transfer.so, which links libcurl and libcrypto) hands the
// program: the libcurl calls the program makes, with the variadic ones split by the type of their
// argument, and the HMAC a channel's signature needs. The program links transfer_on_demand.cpp in
// their place, so libcurl and everything it brings (TLS, LDAP, Kerberos, HTTP/2, ...) is loaded
// with the first transfer or signature, not at start.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace vorn {

struct transfer_functions {
    decltype(&curl_global_init) global_init;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_strerror) easy_strerror;
    CURLcode (*setopt_long)(CURL*, CURLoption, long);
    CURLcode (*setopt_pointer)(CURL*, CURLoption, void*);
    CURLcode (*setopt_function)(CURL*, CURLoption, void (*)());
    CURLcode (*setopt_offset)(CURL*, CURLoption, curl_off_t);
    CURLcode (*getinfo_pointer)(CURL*, CURLINFO, void*);
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
    decltype(&curl_free) free;
    decltype(&curl_url) url;
    decltype(&curl_url_cleanup) url_cleanup;
    decltype(&curl_url_get) url_get;
    decltype(&curl_url_set) url_set;
    decltype(&HMAC) hmac;
    decltype(&EVP_sha256) sha256;
};

// The module's entry point; the number changes whenever transfer_functions does.
inline constexpr const char* transfer_module_file = "vorn-guard-transfer.so";
inline constexpr const char* transfer_module_entry = "vorn_transfer_functions_2";

}  // namespace vorn
