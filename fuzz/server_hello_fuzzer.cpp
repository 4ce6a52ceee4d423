// The first bytes a server sends (lines, version line, KEXINIT) are outside bytes: any server, or
// anything on the path, chooses them.
// Properties: a complete hello's algorithm list is a run of the input; bytes added after a
// complete hello change nothing; a malformed one says why; a prefix of a complete hello is never
// malformed.

#include "fuzz/fuzz_check.h"
#include "ssh/server_hello.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const vorn::ssh::server_hello hello = vorn::ssh::read_server_hello(input);
    using state = vorn::ssh::server_hello::state;
    vorn::ssh::offers_host_certificate(hello.host_key_algorithms);
    if (hello.status == state::malformed) {
        VORN_FUZZ_CHECK(!hello.problem.empty(), "a malformed hello says why");
        return 0;
    }
    if (hello.status != state::complete) {
        VORN_FUZZ_CHECK(hello.host_key_algorithms.empty(), "an incomplete hello lists nothing");
        return 0;
    }
    VORN_FUZZ_CHECK(input.find(hello.host_key_algorithms) != std::string_view::npos,
                    "the list is taken from the input");
    const std::string longer = std::string(input) + "trailing bytes";
    const vorn::ssh::server_hello again = vorn::ssh::read_server_hello(longer);
    VORN_FUZZ_CHECK(
        again.status == state::complete && again.host_key_algorithms == hello.host_key_algorithms,
        "bytes after a complete hello change nothing");
    for (std::size_t n : {size / 2, size - 1}) {
        VORN_FUZZ_CHECK(vorn::ssh::read_server_hello(input.substr(0, n)).status != state::malformed,
                        "a prefix of a complete hello is not malformed");
    }
    return 0;
}
