// Renders the three dialogs and the open tray menu to PNG files in the given folder.
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QTimer>
#include <cstdio>

#include "config/config_manager.h"
#include "config/config_value.h"
#include "linux/simple_window/dialogs.h"
#include "linux/simple_window/tray_menu.h"

namespace {
class NullStore : public zelko::SettingsStore {
 public:
  std::optional<zelko::ConfigValue> Read(std::string_view) override { return std::nullopt; }
  bool Write(std::string_view, const zelko::ConfigValue&) override { return true; }
  bool Delete(std::string_view) override { return true; }
};

bool Save(QWidget& widget, const QDir& dir, const char* name) {
  widget.show();
  QCoreApplication::processEvents();
  bool ok = widget.grab().save(dir.filePath(QString::fromLatin1(name)));
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(dir.filePath(name)));
  widget.hide();
  return ok;
}
}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  QDir dir(QString::fromLocal8Bit(argv[1]));
  dir.mkpath(QStringLiteral("."));
  NullStore store;
  zelko::ConfigManager config(store, "pc");
  config.Initialize();
  config.SetLink(zelko::kFirstRunLink);
  config.SetCode("2468");
  config.SetPeerAddresses("192.168.1.20, pc-b.example");

  bool ok = true;
  zelko::ConfigureDialog configure(
      config, [] { return std::string("pc-b.example (cannot be resolved)"); }, [] { return true; });
  ok &= Save(configure, dir, "configure.png");
  zelko::AboutDialog about("7K3Q 0ZXM W4HD R9TB E2NV");
  ok &= Save(about, dir, "about.png");
  zelko::UpdateDialog update("1.0.3", "", nullptr);
  ok &= Save(update, dir, "update.png");

  zelko::TrayMenuState state;
  state.start_at_login = true;
  state.update_state = zelko::UpdateState::UpdateFound;
  state.update_version = "1.0.3";
  state.active_peers = {{"ann", "192.168.1.20", 12, 3, zelko::PeerSystem::kWindows, true},
                        {"bob", "192.168.1.31", 4, 9, zelko::PeerSystem::kLinux, true},
                        {"cy", "192.168.1.40", 0, 2, zelko::PeerSystem::kMacOS, false}};
  int running = 4096;
  std::unique_ptr<QMenu> menu(
      zelko::CreatePopMenu(zelko::BuildTrayMenu(state, zelko::TrayMenuImages::Make(16)), running));
  menu->popup(QPoint(40, 40));
  QCoreApplication::processEvents();
  QMenu* peers = menu->actions()[2]->menu();
  menu->setActiveAction(menu->actions()[2]);
  peers->popup(menu->geometry().topRight() +
               QPoint(0, menu->actionGeometry(menu->actions()[2]).top()));
  QCoreApplication::processEvents();
  ok &= menu->grab().save(dir.filePath("tray-menu.png"));
  ok &= peers->grab().save(dir.filePath("tray-menu-peers.png"));
  std::printf("%s tray-menu.png, tray-menu-peers.png\n", ok ? "wrote" : "FAILED");
  return ok ? 0 : 1;
}
