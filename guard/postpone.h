#pragma once

namespace vorn {

void postpone_check();          // click of 按钮3
void choose_postpone_length();  // an item of 组合框1 selected by the user

}  // namespace vorn
