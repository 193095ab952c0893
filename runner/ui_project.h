#pragma once
// What the runner hands to the UI engine: where the UI's files lie and the
// arguments for the UI's entry point.

#include <string>
#include <vector>

namespace kavri::runner {

class UiProject {
 public:
  // The project for the data folder `data_folder` ("data"): every path is
  // that folder joined with a file or folder name by "/" and stays
  // relative; the UI engine resolves it against the folder that holds the
  // executable, never the working directory.
  explicit UiProject(const std::string& data_folder);

  // The UI's assets folder. Qt's engine reads no assets from disk (the QML
  // is compiled into the app library), so nothing has to exist there.
  const std::string& assets_path() const { return assets_path_; }
  // ICU data. Qt uses the system's ICU; kept for the engine's contract.
  const std::string& icu_data_path() const { return icu_data_path_; }
  // The compiled UI: the app library the engine loads.
  const std::string& app_library_path() const { return app_library_path_; }

  // The runner's command-line arguments without the program name, UTF-8,
  // in order.
  void set_entry_point_arguments(std::vector<std::string> arguments) {
    entry_point_arguments_ = std::move(arguments);
  }
  const std::vector<std::string>& entry_point_arguments() const { return entry_point_arguments_; }

 private:
  std::string assets_path_;
  std::string icu_data_path_;
  std::string app_library_path_;
  std::vector<std::string> entry_point_arguments_;
};

// The name of the UI assets folder inside the data folder.
inline constexpr const char* kAssetsFolderName = "assets";

}  // namespace kavri::runner
