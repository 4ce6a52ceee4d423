// The transfer module: the one place that links libcurl (and libcrypto for signatures). Loaded by
// the program at its first transfer (an alert sent, a page fetched, an address checked).
#include "modules/transfer_functions.h"

namespace {

CURLcode setopt_long(CURL* h, CURLoption option, long value) {
    return curl_easy_setopt(h, option, value);
}
CURLcode setopt_pointer(CURL* h, CURLoption option, void* value) {
    return curl_easy_setopt(h, option, value);
}
CURLcode setopt_function(CURL* h, CURLoption option, void (*value)()) {
    return curl_easy_setopt(h, option, value);
}
CURLcode setopt_offset(CURL* h, CURLoption option, curl_off_t value) {
    return curl_easy_setopt(h, option, value);
}
CURLcode getinfo_pointer(CURL* h, CURLINFO info, void* value) {
    return curl_easy_getinfo(h, info, value);
}

const vorn::transfer_functions functions{
    curl_global_init,  curl_easy_init,     curl_easy_cleanup,
    curl_easy_perform, curl_easy_strerror, setopt_long,
    setopt_pointer,    setopt_function,    setopt_offset,
    getinfo_pointer,   curl_slist_append,  curl_slist_free_all,
    curl_free,         curl_url,           curl_url_cleanup,
    curl_url_get,      curl_url_set,       HMAC,
    EVP_sha256,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const vorn::transfer_functions*
vorn_transfer_functions_2() {
    return &functions;
}
