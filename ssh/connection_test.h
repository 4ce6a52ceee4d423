#pragma once

namespace vorn {

// Click handler of 按钮1 ("连接").
void test_connection();

}  // namespace vorn
