/*
 * Runs the tray icon, its menu, the tick timer and the dialogs on the thread that owns the window.
 * The Post methods queue their work to that thread, so the state here needs no lock. A menu choice
 * goes from ShowTrayMenu through a queued RunCommand to RunTrayCommand, which is handed callbacks
 * that lead back to OpenDialog and PostCloseRequest. Menus and dialogs run nested event loops, so
 * other queued calls can arrive while one is open.
 */
#include "linux/simple_window/simple_window.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QMessageBox>
#include <QStyle>
#include <QSystemTrayIcon>

#include "common/logging.h"
#include "config/config_manager.h"
#include "linux/simple_window/dialogs.h"
#include "linux/simple_window/icons.h"

namespace zelko {

SimpleWindow::SimpleWindow(ConfigManager& config, TrayActions actions)
    : config_(config), actions_(std::move(actions)) {
  // Coarse timing lets Qt shift a tick by about 5% to group wakeups: a 1000 ms period may fire
  // after 950 to 1050 ms.
  tick_timer_.setTimerType(Qt::CoarseTimer);
  connect(&tick_timer_, &QTimer::timeout, this, [this] { Tick.Emit(); });
}

// Defined here because the header only forward-declares QSystemTrayIcon, and unique_ptr needs the
// complete type to delete it.
SimpleWindow::~SimpleWindow() = default;

bool SimpleWindow::Initialize() {
  tray_ = std::make_unique<QSystemTrayIcon>(ApplicationIcon());
  tray_->setToolTip(QString::fromLatin1(kTrayTooltip));
  connect(tray_.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            // Either button opens the menu on release.
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) {
              ShowTrayMenu();
            }
          });
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    LOG_WARN("SimpleWindow: no system tray yet; the icon appears when one starts");
  }
  tray_->show();
  // A missing tray is no failure: Qt shows the icon by itself once a tray appears.
  return true;
}

void SimpleWindow::PostCloseRequest() {
  QMetaObject::invokeMethod(
      this,
      [this] {
        // A second request finds the flag set, so Closing is emitted only once.
        if (close_requested_) return;
        close_requested_ = true;
        Q_EMIT Closing();
        // Leaves every event loop, nested dialog loops included.
        QCoreApplication::exit(0);
      },
      Qt::QueuedConnection);
}

void SimpleWindow::PostTickPeriod(int period_ms) {
  QMetaObject::invokeMethod(
      this, [this, period_ms] { SetTickPeriod(period_ms); }, Qt::QueuedConnection);
}

void SimpleWindow::SetTickPeriod(int period_ms) {
  tick_timer_.stop();
  // Zero or a negative period leaves the timer stopped; a QTimer started with 0 would fire on
  // every pass of the event loop.
  if (period_ms > 0) tick_timer_.start(period_ms);
}

void SimpleWindow::PostCheckFinished(CheckOutcome outcome) {
  QMetaObject::invokeMethod(
      this, [this, outcome] { ShowCheckFinished(outcome); }, Qt::QueuedConnection);
}

void SimpleWindow::ShowCheckFinished(CheckOutcome outcome) {
  switch (outcome) {
    case CheckOutcome::NothingNewer:
      QMessageBox::information(nullptr, QStringLiteral("Zelko"),
                               QStringLiteral("There are currently no updates available."));
      break;
    case CheckOutcome::Failed:
      QMessageBox::warning(nullptr, QStringLiteral("Zelko"),
                           QStringLiteral("Failed to check updates, please try again later."));
      break;
    case CheckOutcome::UpdateFound:  // the tray menu offers it
      break;
  }
}

void SimpleWindow::ShowWarning(const std::string& title, const std::string& text) {
  QMessageBox::warning(nullptr, QString::fromStdString(title), QString::fromStdString(text));
}

void SimpleWindow::RunEventLoop() {
  // An exit() made before exec() has no effect on it, so a close handled earlier, say inside a
  // startup warning's own loop, must be caught by the flag.
  if (!close_requested_) QApplication::exec();
}

// The QPointers turn null when their dialog is destroyed, so null means that this kind is not
// open.
QDialog* SimpleWindow::OpenDialogHandle(DialogKind kind) const {
  switch (kind) {
    case DialogKind::kAbout:
      return about_;
    case DialogKind::kConfigure:
      return configure_;
    case DialogKind::kUpdate:
      return update_;
  }
  return nullptr;
}

void SimpleWindow::OpenDialog(DialogKind kind) {
  QPointer<QDialog>* slot = kind == DialogKind::kAbout       ? &about_
                            : kind == DialogKind::kConfigure ? &configure_
                                                             : &update_;
  // Repeat requests can arrive while exec() below is still running its nested loop.
  if (*slot) return;  // already open: not brought forward
  QDialog* dialog = nullptr;
  switch (kind) {
    case DialogKind::kAbout:
      dialog = new AboutDialog(actions_.own_key_code ? actions_.own_key_code() : std::string());
      break;
    case DialogKind::kConfigure:
      dialog =
          new ConfigureDialog(config_, actions_.manual_peer_problems, actions_.older_peers_refused);
      break;
    case DialogKind::kUpdate: {
      TrayMenuState state = actions_.menu_state ? actions_.menu_state() : TrayMenuState{};
      std::string notes = actions_.update_release_notes ? actions_.update_release_notes() : "";
      dialog = new UpdateDialog(state.update_version, notes, actions_.install_update);
      break;
    }
  }
  // The dialog deletes itself on closing, which clears the slot for the next opening. The slot
  // must be filled before exec(), and the dialog not touched after it.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  *slot = dialog;
  dialog->exec();
}

void SimpleWindow::ShowTrayMenu() {
  // Drawn on the first opening and kept, at the small icon size the style has then.
  if (!images_) {
    const int size = QApplication::style()->pixelMetric(QStyle::PM_SmallIconSize);
    images_ = std::make_unique<TrayMenuImages>(TrayMenuImages::Make(size));
  }
  TrayMenuState state = actions_.menu_state ? actions_.menu_state() : TrayMenuState{};
  int running_id = 4096;
  std::unique_ptr<QMenu> menu(CreatePopMenu(BuildTrayMenu(state, *images_), running_id));
  menu->setObjectName(QStringLiteral("tray_menu"));
  QAction* chosen = menu->exec(QCursor::pos());
  // Null when the menu was dismissed without a choice.
  if (!chosen) return;
  const std::int64_t command = chosen->data().toLongLong();
  // Queued so that this function returns and destroys the menu before a dialog starts its modal
  // loop; the command is copied out first because the action dies with the menu.
  QMetaObject::invokeMethod(
      this, [this, command] { RunCommand(command); }, Qt::QueuedConnection);
}

void SimpleWindow::RunCommand(std::int64_t command) {
  TrayCommandTargets targets;
  targets.open_configure = [this] { OpenDialog(DialogKind::kConfigure); };
  targets.open_update = [this] { OpenDialog(DialogKind::kUpdate); };
  targets.open_about = [this] { OpenDialog(DialogKind::kAbout); };
  targets.close = [this] { PostCloseRequest(); };
  RunTrayCommand(command, actions_, targets);
}

}  // namespace zelko
