#pragma once

#include <QString>

namespace Ui {
class main_window;
}

namespace vorn {

// Path of conf.ini, built anew for every read and write.
QString settings_path();

// Fill 编辑框1..4 and 编辑框6 from conf.ini (section "confi": ip, port, user, pwd, time).
void load_settings(Ui::main_window& ui);
// Write the same five fields back, keeping every other section and key of the file.
void save_settings(Ui::main_window& ui);

}  // namespace vorn
