#include "app/settings.h"

#include "app/platform.h"
#include "ui_main_window.h"

#include <SimpleIni.h>

namespace vorn {

// Placeholder until the settings file work lands: reads and writes nothing.
QString settings_path() { return platform().program_directory() + QStringLiteral("/conf.ini"); }
void load_settings() {}
void save_settings() {}

}  // namespace vorn
