// libcurl's calls as the program makes them, each going to the transfer module, which is loaded
// at the first one. Where it cannot be loaded every call fails the way libcurl reports running out
// of memory or failing to start, so callers take their usual failure path, and the reason is
// given as the error text.
#include "modules/open_module.h"
#include "modules/transfer_functions.h"

#include <cstdarg>
#include <string>

namespace {

struct loaded_module {
    const vorn::transfer_functions* functions = nullptr;
    std::string why;  // with no functions: why the module could not be loaded
};

const loaded_module& module() {
    // Loaded once, whichever thread transfers first.
    static const loaded_module loaded = [] {
        loaded_module m;
        using entry_point = const vorn::transfer_functions* (*)();
        if (void* entry = vorn::open_module(vorn::transfer_module_file, vorn::transfer_module_entry,
                                            &m.why)) {
            m.functions = reinterpret_cast<entry_point>(entry)();
        }
        if (m.functions == nullptr) m.why = "the transfer module cannot be loaded: " + m.why;
        return m;
    }();
    return loaded;
}

const vorn::transfer_functions* functions() { return module().functions; }

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    return functions() ? functions()->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() { return functions() ? functions()->easy_init() : nullptr; }

// Only handles the module made reach the calls below, so it is loaded there.
void curl_easy_cleanup(CURL* h) {
    if (h != nullptr) functions()->easy_cleanup(h);
}

CURLcode curl_easy_perform(CURL* h) { return functions()->easy_perform(h); }

const char* curl_easy_strerror(CURLcode code) {
    return functions() ? functions()->easy_strerror(code) : module().why.c_str();
}

// libcurl's own prototypes name an enum before the "..."; it promotes to int, as libcurl's own
// definitions rely on, which clang warns of all the same.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
    va_list args;
    va_start(args, option);
    CURLcode result = CURLE_BAD_FUNCTION_ARGUMENT;
    // The option's number says the type of its argument.
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = functions()->setopt_long(h, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        result = functions()->setopt_pointer(h, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        result = functions()->setopt_function(h, option, va_arg(args, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        result = functions()->setopt_offset(h, option, va_arg(args, curl_off_t));
    } else {
        result = functions()->setopt_pointer(h, option, va_arg(args, void*));
    }
    va_end(args);
    return result;
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
    va_list args;
    va_start(args, info);
    void* where = va_arg(args, void*);
    va_end(args);
    return functions()->getinfo_pointer(h, info, where);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

curl_slist* curl_slist_append(curl_slist* list, const char* item) {
    return functions() ? functions()->slist_append(list, item) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (list != nullptr) functions()->slist_free_all(list);
}

void curl_free(void* p) {
    if (p != nullptr) functions()->free(p);
}

CURLU* curl_url() { return functions() ? functions()->url() : nullptr; }

void curl_url_cleanup(CURLU* url) {
    if (url != nullptr) functions()->url_cleanup(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
    return functions()->url_get(url, what, part, flags);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
    return functions()->url_set(url, what, part, flags);
}

// A signature that cannot be made is an HMAC that failed.
unsigned char* HMAC(const EVP_MD* md, const void* key, int key_len, const unsigned char* data,
                    size_t data_len, unsigned char* out, unsigned int* out_len) {
    return functions() ? functions()->hmac(md, key, key_len, data, data_len, out, out_len)
                       : nullptr;
}

const EVP_MD* EVP_sha256() { return functions() ? functions()->sha256() : nullptr; }

}  // extern "C"
