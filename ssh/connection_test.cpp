#include "ssh/connection_test.h"

namespace vorn {

// Placeholder until the connection test lands.
void test_connection() {}

}  // namespace vorn
