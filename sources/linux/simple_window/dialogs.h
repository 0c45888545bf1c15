#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QCheckBox;

namespace zelko {

class ConfigManager;

// Where the PIN is typed and the linked kinds are chosen. OK stores the link set first, then
// the PIN (which may start linking before the dialog closes).
class ConfigureDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kMaxPinLength = 16;
  // Below this length the dialog warns that the PIN can be guessed from the announcements.
  static constexpr int kMinSafePinLength = 8;

  // `peer_problems` names the peer addresses that failed their last attempt (read once, when
  // the dialog opens); none given: nothing is shown. `older_peers_refused` (read once too) says
  // whether an older peer was turned away because its kind of link is off.
  explicit ConfigureDialog(ConfigManager& config,
                           const std::function<std::string()>& peer_problems = {},
                           const std::function<bool()>& older_peers_refused = {},
                           QWidget* parent = nullptr);

  QLineEdit* pin_edit() const { return pin_edit_; }
  QLineEdit* peers_edit() const { return peers_edit_; }
  QLabel* peer_status() const { return peer_status_; }
  QPushButton* ok_button() const { return ok_; }
  QLabel* short_pin_warning() const { return short_pin_warning_; }
  QCheckBox* link_unverified() const { return link_unverified_; }
  QLabel* trust_status() const { return trust_status_; }
  QCheckBox* check(int id) const;  // 1012 Text ... 1016 Keyboard

 private:
  void UpdateOkState();
  void UpdateTrustStatus();
  void Store();

  ConfigManager& config_;
  bool older_peers_refused_ = false;
  QLineEdit* pin_edit_ = nullptr;
  QLineEdit* peers_edit_ = nullptr;
  QLabel* peer_status_ = nullptr;
  QPushButton* ok_ = nullptr;
  QLabel* short_pin_warning_ = nullptr;
  QCheckBox* text_ = nullptr;
  QCheckBox* image_ = nullptr;
  QCheckBox* file_ = nullptr;
  QCheckBox* pointer_ = nullptr;
  QCheckBox* keyboard_ = nullptr;
  QCheckBox* link_unverified_ = nullptr;
  QLabel* trust_status_ = nullptr;
};

class AboutDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr char kMakerAddress[] = "https://zelko.example/";
  static constexpr char kDonationAddress[] = "https://zelko.example/donate";

  // `key_code`: this computer's key as people compare it; empty: the line is left out.
  explicit AboutDialog(const std::string& key_code = {}, QWidget* parent = nullptr);
};

// Offers a found version; "Install Update" hands over to the update manager and closes.
class UpdateDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr char kFallbackReleaseNotes[] = "https://zelko.example/releases";

  UpdateDialog(const std::string& new_version, const std::string& release_notes,
               std::function<void()> install, QWidget* parent = nullptr);
};

// A version text of n < 8 characters gets 8 - n spaces before and after it.
QString PadVersionLabel(const QString& version);

// Opens an http or https address in the user's browser (the release notes link comes from the
// feed); anything else is refused with a warn line and false. A browser that fails to start is
// not reported.
bool OpenAddress(const QString& address);

}  // namespace zelko
