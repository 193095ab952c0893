/*
 * Builds the data folder's three relative paths by joining it with fixed names, so "data" gives
 * "data/app.so".
 */
#include "runner/ui_project.h"

namespace kavri::runner {

UiProject::UiProject(const std::string& data_folder)
    : assets_path_(data_folder + "/" + kAssetsFolderName),
      icu_data_path_(data_folder + "/icudtl.dat"),
      app_library_path_(data_folder + "/app.so") {}

}  // namespace kavri::runner
