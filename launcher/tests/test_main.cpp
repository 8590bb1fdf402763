// main of the launcher's test programs: GoogleTest inside a Qt application,
// a widgets one on the offscreen platform when LAUNCHER_TEST_WIDGETS is set.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QCoreApplication>

#include <filesystem>
#include <memory>

int main(int argc, char **argv)
{
  ::testing::InitGoogleTest(&argc, argv);
  // Qt wants a private runtime folder.
  std::string tmpl = (std::filesystem::temp_directory_path() / "launcher-xdg-XXXXXX").string();
  if (mkdtemp(tmpl.data()) != nullptr)
    setenv("XDG_RUNTIME_DIR", tmpl.c_str(), 1);
  std::unique_ptr<QCoreApplication> app;
#ifdef LAUNCHER_TEST_WIDGETS
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  app = std::make_unique<QApplication>(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
#else
  app = std::make_unique<QCoreApplication>(argc, argv);
#endif
  const int status = RUN_ALL_TESTS();
  app.reset();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return status;
}
