/*
 * Builds the program's modal, fixed-size dialogs, with controls placed by hand in dialog units.
 * Each constructor calls SetUpDialog first, then creates its controls as children of the dialog,
 * which deletes them along with itself. ConfigureDialog copies the settings out of ConfigManager
 * when it opens and writes them back only through Store, when OK is clicked, so Cancel leaves them
 * as they were. The links and the donation button all go through OpenAddress, which checks an
 * address before the desktop gets it.
 */
#include "linux/simple_window/dialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QUrl>

#include "app/tray_actions.h"
#include "common/logging.h"
#include "common/version.h"
#include "config/config_manager.h"
#include "config/peer_addresses.h"
#include "linux/simple_window/dialog_units.h"
#include "linux/simple_window/icons.h"
#include "update/web_address.h"

namespace zelko {
namespace {

// The size has to be set before the centring, which reads the dialog's width and height. With a
// base of 6 by 13 pixels, 271 by 197 units become 407 by 320 pixels (406.5 and 320.125, rounded).
void SetUpDialog(QDialog& dialog, const QString& caption, int width_units, int height_units) {
  dialog.setWindowTitle(caption);
  dialog.setWindowIcon(ApplicationIcon());
  dialog.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                        Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  dialog.setModal(true);
  DialogUnits du(dialog);
  dialog.setFixedSize(du.Size(width_units, height_units));
  // Centred on the desktop.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // The desk's own left and top are added because the primary screen need not start at 0,0. A
    // 407 pixel dialog on a 1920 pixel screen starting at 0 lands at x = 756.
    QRect desk = screen->geometry();
    dialog.move(desk.left() + (desk.width() - dialog.width()) / 2,
                desk.top() + (desk.height() - dialog.height()) / 2);
  }
}

QLabel* Label(QWidget* parent, const QString& text, const QRect& rect) {
  auto* label = new QLabel(text, parent);
  label->setGeometry(rect);
  return label;
}

QLabel* IconLabel(QWidget* parent, const QPixmap& pixmap, const QRect& rect) {
  auto* label = new QLabel(parent);
  label->setPixmap(pixmap.scaled(rect.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
  label->setGeometry(rect);
  return label;
}

// Works on a copy of the widget's palette and changes one role, so its other colours stay as they
// were.
void SetColour(QWidget* widget, const QColor& colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, colour);
  widget->setPalette(palette);
}

// The href in the html only makes the text clickable; what happens on a click is decided by
// on_click alone. The lambda copies on_click, since the reference may be gone by the time of the
// click, and using parent as the context ends the connection when parent is destroyed.
QLabel* Link(QWidget* parent, const QString& html, const QRect& rect,
             const std::function<void()>& on_click) {
  auto* label = new QLabel(html, parent);
  label->setGeometry(rect);
  label->setTextFormat(Qt::RichText);
  label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  QObject::connect(label, &QLabel::linkActivated, parent,
                   [on_click](const QString&) { on_click(); });
  return label;
}

}  // namespace

bool OpenAddress(const QString& address) {
  const QByteArray utf8 = address.toUtf8();
  // This view points into utf8, which therefore has to live as long as text is used.
  const std::string_view text(utf8.constData(), static_cast<std::size_t>(utf8.size()));
  // Checked twice: on the text, and on what Qt makes of it, which is what gets opened.
  const QUrl url(address, QUrl::StrictMode);
  const bool web = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ||
                   url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0;
  if (!IsWebAddress(text) || !url.isValid() || !web || url.host().isEmpty()) {
    LOG_WARN("SimpleWindow: refused to open {:?}: only http and https addresses are opened", text);
    return false;
  }
  QDesktopServices::openUrl(url);
  return true;
}

// "1.2.3" has 5 characters, so it gets 3 spaces on each side and becomes 11 long. The early return
// also keeps 8 - size from going negative.
QString PadVersionLabel(const QString& version) {
  if (version.size() >= 8) return version;
  QString pad(8 - version.size(), QLatin1Char(' '));
  return pad + version + pad;
}

// ---------------------------------------------------------------------------------------------

ConfigureDialog::ConfigureDialog(ConfigManager& config,
                                 const std::function<std::string()>& peer_problems,
                                 const std::function<bool()>& older_peers_refused, QWidget* parent)
    : QDialog(parent),
      config_(config),
      older_peers_refused_(older_peers_refused && older_peers_refused()) {
  // config_ is a reference that Store uses again on OK, so the manager must outlive the dialog.
  // The two callbacks are not kept: they are called during construction, and an empty one is
  // skipped.
  SetUpDialog(*this, QStringLiteral("Configure"), 271, 197);
  DialogUnits du(*this);

  Label(this, QStringLiteral("PIN Code:"), du.Rect(7, 10, 38, 8));
  pin_edit_ = new QLineEdit(this);
  pin_edit_->setObjectName(QStringLiteral("pin"));
  pin_edit_->setGeometry(du.Rect(48, 7, 214, 14));
  pin_edit_->setMaxLength(kMaxPinLength);
  // The PIN is a secret: never shown in the clear.
  pin_edit_->setEchoMode(QLineEdit::Password);
  pin_edit_->setText(QString::fromStdString(config_.GetCode()));

  IconLabel(this, style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(64),
            du.Rect(48, 21, 12, 12));
  // The leading spaces keep the first line of text clear of the icon, which starts at the same x
  // (48) and is 12 units wide.
  auto* hint = Label(this,
                     QStringLiteral("       The computer that has the same PIN within your local "
                                    "network will be linked automatically"),
                     du.Rect(48, 23, 214, 19));
  hint->setWordWrap(true);
  SetColour(hint, QColor(105, 105, 105));

  // The announcement on the LAN carries a salted SHA-1 of the PIN: anyone on the network can
  // test guesses against it offline, and all PINs of a few characters are tried in seconds.
  // Short PINs stay allowed (the user may accept that on a home network); the dialog says so.
  short_pin_warning_ = Label(this,
                             QStringLiteral("Short PINs can be guessed by anyone on the network; "
                                            "use 8 characters or more."),
                             du.Rect(48, 43, 214, 16));
  short_pin_warning_->setObjectName(QStringLiteral("short_pin_warning"));
  short_pin_warning_->setWordWrap(true);
  SetColour(short_pin_warning_, QColor(170, 60, 0));

  // For networks that drop multicast, where discovery cannot find the others. Made right after
  // the PIN field, so Tab leads from one to the other.
  Label(this, QStringLiteral("Peer addresses (optional):"), du.Rect(7, 61, 120, 8));
  peers_edit_ = new QLineEdit(this);
  peers_edit_->setObjectName(QStringLiteral("peers"));
  peers_edit_->setGeometry(du.Rect(48, 71, 214, 14));
  peers_edit_->setMaxLength(static_cast<int>(kMaxPeerAddresses * (kMaxPeerHostBytes + 8)));
  peers_edit_->setPlaceholderText(QStringLiteral("host names or addresses, comma separated"));
  peers_edit_->setText(QString::fromStdString(config_.GetPeerAddresses()));
  const std::string problems = peer_problems ? peer_problems() : std::string();
  peer_status_ = Label(this, QStringLiteral("Not reached: ") + QString::fromStdString(problems),
                       du.Rect(48, 86, 214, 16));
  peer_status_->setObjectName(QStringLiteral("peer_status"));
  peer_status_->setWordWrap(true);
  // Left to itself, QLabel guesses whether a text is rich text; plain text shows any markup in the
  // reported addresses as typed.
  peer_status_->setTextFormat(Qt::PlainText);
  SetColour(peer_status_, QColor(170, 60, 0));
  // The label is created even when there is nothing to report, so peer_status() can be used
  // without a null test; it is just hidden, prefix included.
  peer_status_->setVisible(!problems.empty());

  // Only the rows that add kShift follow it. The group boxes start at 63 + 40 = 103 and end at
  // 132, while the check box below them sits at a fixed 136, so raising kShift by more than 4
  // makes them overlap unless the later rows and the dialog height change too.
  constexpr int kShift = 40;  // dialog units the rows below moved down for the peer addresses
  Label(this, QStringLiteral("Link With:"), du.Rect(7, 76 + kShift, 36, 8));
  auto* clipboard_group = new QGroupBox(QStringLiteral("Clipboard"), this);
  clipboard_group->setGeometry(du.Rect(49, 63 + kShift, 107, 29));
  auto* input_group = new QGroupBox(QStringLiteral("Input"), this);
  input_group->setGeometry(du.Rect(164, 63 + kShift, 98, 29));

  // The boxes are children of the dialog and not of the group boxes, so their rectangles use
  // dialog coordinates. They must be created after the groups, because later siblings are stacked
  // on top. The id becomes the object name as decimal text and has to match the cases in check().
  auto make_check = [&](const char* text, int id, QRect rect) {
    auto* box = new QCheckBox(QString::fromUtf8(text), this);
    box->setObjectName(QString::number(id));
    box->setGeometry(rect);
    return box;
  };
  text_ = make_check("Text", 1012, du.Rect(54, 76 + kShift, 26, 10));
  image_ = make_check("Image", 1013, du.Rect(89, 76 + kShift, 36, 10));
  file_ = make_check("File", 1014, du.Rect(129, 76 + kShift, 23, 10));
  pointer_ = make_check("Pointer", 1015, du.Rect(168, 76 + kShift, 40, 10));
  keyboard_ = make_check("Keyboard", 1016, du.Rect(214, 76 + kShift, 45, 10));
  const std::uint32_t link = config_.GetLink();
  text_->setChecked(link & kLinkText);
  image_->setChecked(link & kLinkImage);
  file_->setChecked(link & kLinkFile);
  pointer_->setEnabled(false);
  keyboard_->setEnabled(false);

  // Older versions cannot pair, so the user decides whether a PIN alone is enough for them.
  link_unverified_ =
      new QCheckBox(QStringLiteral("Link with computers that cannot verify the PIN"), this);
  link_unverified_->setObjectName(QStringLiteral("unverified"));
  link_unverified_->setGeometry(du.Rect(48, 136, 214, 10));
  link_unverified_->setChecked(config_.GetLinkUnverified());
  trust_status_ =
      Label(this, QString::fromUtf8(kOlderPeersRefusedNotice), du.Rect(48, 147, 214, 24));
  trust_status_->setObjectName(QStringLiteral("trust_status"));
  trust_status_->setWordWrap(true);
  // Plain text here too, so the notice is shown exactly as written.
  trust_status_->setTextFormat(Qt::PlainText);
  SetColour(trust_status_, QColor(170, 60, 0));

  ok_ = new QPushButton(QStringLiteral("&Ok"), this);
  ok_->setGeometry(du.Rect(72, 176, 50, 14));
  ok_->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("&Cancel"), this);
  cancel->setGeometry(du.Rect(138, 176, 50, 14));

  connect(pin_edit_, &QLineEdit::textChanged, this, [this] { UpdateOkState(); });
  connect(link_unverified_, &QCheckBox::toggled, this, [this] { UpdateTrustStatus(); });
  connect(ok_, &QPushButton::clicked, this, [this] {
    Store();
    accept();
  });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  // The fields were filled before the signals were connected, so neither handler has run yet;
  // these calls set the first state of the OK button, the warning and the notice.
  UpdateOkState();
  UpdateTrustStatus();
  pin_edit_->setFocus();
}

// An id outside 1012 to 1016 gives nullptr, which the caller has to expect.
QCheckBox* ConfigureDialog::check(int id) const {
  switch (id) {
    case 1012:
      return text_;
    case 1013:
      return image_;
    case 1014:
      return file_;
    case 1015:
      return pointer_;
    case 1016:
      return keyboard_;
    default:
      return nullptr;
  }
}

// Runs at every change of the PIN. An empty field disables OK and shows no warning; 1 to 7
// characters enable OK with the warning; 8 to 16 enable it without. The length counts UTF-16
// units, so a character outside the basic plane counts as two.
void ConfigureDialog::UpdateOkState() {
  const auto length = pin_edit_->text().size();
  ok_->setEnabled(length >= 1 && length <= kMaxPinLength);
  short_pin_warning_->setVisible(length >= 1 && length < kMinSafePinLength);
}

// older_peers_refused_ keeps its value from when the dialog opened, so only the check box changes
// the result: ticking it hides the notice, and unticking it brings the notice back if a peer had
// been refused.
void ConfigureDialog::UpdateTrustStatus() {
  trust_status_->setVisible(older_peers_refused_ && !link_unverified_->isChecked());
}

void ConfigureDialog::Store() {
  // The mask is built from zero and replaces the stored one whole: a bit without a ticked box here
  // is cleared, whatever GetLink returned earlier.
  std::uint32_t link = 0;
  if (text_->isChecked()) link |= kLinkText;
  if (image_->isChecked()) link |= kLinkImage;
  if (file_->isChecked()) link |= kLinkFile;
  if (pointer_->isChecked()) link |= kLinkPointer;
  if (keyboard_->isChecked()) link |= kLinkKeyboard;
  config_.SetLink(link);
  // Before the PIN: a first PIN starts linking, which then reads the list and the choice on
  // older peers already stored.
  config_.SetPeerAddresses(peers_edit_->text().toStdString());
  config_.SetLinkUnverified(link_unverified_->isChecked());
  const QString pin = pin_edit_->text();
  // The same range that enables OK is tested again, so an empty field can never replace the stored
  // PIN, even if Store is called some other way.
  if (pin.size() >= 1 && pin.size() <= kMaxPinLength) config_.SetCode(pin.toStdString());
}

// ---------------------------------------------------------------------------------------------

AboutDialog::AboutDialog(const std::string& key_code, QWidget* parent) : QDialog(parent) {
  // The key line takes 12 more units of height: it covers 44 to 52, which leaves 14 units below it
  // in a dialog 66 high.
  SetUpDialog(*this, QStringLiteral("About Zelko"), 226, key_code.empty() ? 54 : 66);
  DialogUnits du(*this);
  IconLabel(this, ApplicationIcon().pixmap(64), du.Rect(8, 9, 20, 20));
  Label(this, QStringLiteral("Zelko v"), du.Rect(42, 9, 30, 8));
  auto* version = Label(this, QString::fromLatin1(kZelkoVersion), du.Rect(70, 9, 43, 8));
  version->setObjectName(QStringLiteral("version"));
  Label(this, QStringLiteral("Made by the Zelko developers"), du.Rect(42, 20, 132, 8));
  Link(this, QStringLiteral("<a href=\"#\">zelko.example</a>"), du.Rect(42, 32, 121, 8),
       [] { OpenAddress(QString::fromLatin1(kMakerAddress)); });
  if (!key_code.empty()) {
    // Two users read their codes to each other to be sure they paired with one another.
    auto* key =
        Label(this, QStringLiteral("This computer's key: ") + QString::fromStdString(key_code),
              du.Rect(42, 44, 176, 8));
    key->setObjectName(QStringLiteral("key_code"));
    // The key is shown character for character, and can be selected with the mouse to copy it.
    key->setTextFormat(Qt::PlainText);
    key->setTextInteractionFlags(Qt::TextSelectableByMouse);
  }
  auto* ok = new QPushButton(QStringLiteral("&Ok"), this);
  ok->setGeometry(du.Rect(167, 7, 50, 14));
  auto* coffee = new QPushButton(QString::fromUtf8("Buy Me A \xE2\x98\x95"), this);
  coffee->setGeometry(du.Rect(167, 24, 50, 14));
  // Enter presses this button, not Ok, unless another button has the focus.
  coffee->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(coffee, &QPushButton::clicked, this, [this] {
    // The result is ignored, so the dialog closes whether the address was opened or refused.
    OpenAddress(QString::fromLatin1(kDonationAddress));
    accept();
  });
}

// ---------------------------------------------------------------------------------------------

UpdateDialog::UpdateDialog(const std::string& new_version, const std::string& release_notes,
                           std::function<void()> install, QWidget* parent)
    : QDialog(parent) {
  SetUpDialog(*this, QStringLiteral("Software Update"), 270, 74);
  DialogUnits du(*this);
  IconLabel(this, ApplicationIcon().pixmap(64), du.Rect(8, 8, 20, 20));
  // The sentence runs across several labels; each takes the width its text needs, so no
  // font clips it.
  auto flow = [](std::initializer_list<QLabel*> labels, QPoint origin) {
    int x = origin.x();
    for (QLabel* label : labels) {
      label->adjustSize();
      label->move(x, origin.y());
      x += label->width();
    }
  };
  auto* fresh = new QLabel(PadVersionLabel(QString::fromStdString(new_version)), this);
  fresh->setObjectName(QStringLiteral("new_version"));
  SetColour(fresh, QColor(34, 139, 34));
  auto* running = new QLabel(PadVersionLabel(QString::fromLatin1(kZelkoVersion)), this);
  running->setObjectName(QStringLiteral("running_version"));
  SetColour(running, QColor(255, 130, 71));
  flow({new QLabel(QStringLiteral("Zelko"), this), fresh,
        new QLabel(QStringLiteral("is now available (you have"), this), running,
        new QLabel(QStringLiteral(")."), this)},
       QPoint(du.X(43), du.Y(8)));
  Label(this, QStringLiteral("Would you like to download it now?"), du.Rect(43, 20, 135, 8))
      ->adjustSize();
  // An empty address falls back to the fixed page. The lambda below holds its own copy of notes,
  // and the address is checked only on a click, so an unusable one still shows a link that then
  // opens nothing.
  const QString notes = release_notes.empty() ? QString::fromLatin1(kFallbackReleaseNotes)
                                              : QString::fromStdString(release_notes);
  // This rectangle is only a starting value, since flow resizes and moves the link along with its
  // neighbours.
  auto* link = Link(this, QStringLiteral("<a href=\"#\">release notes</a>"),
                    du.Rect(112, 33, 42, 13), [notes] { OpenAddress(notes); });
  link->setObjectName(QStringLiteral("release_notes"));
  flow({new QLabel(QStringLiteral("You can check the full "), this), link,
        new QLabel(QStringLiteral(" here."), this)},
       QPoint(du.X(43), du.Y(33)));
  auto* install_button = new QPushButton(QStringLiteral("Install Update"), this);
  install_button->setGeometry(du.Rect(112, 52, 58, 14));
  install_button->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setGeometry(du.Rect(189, 52, 59, 14));
  // install is moved into the lambda because the constructor's parameter is gone by the time of
  // the click. It runs before accept(), so the dialog is still open while it works; with an empty
  // function the button just closes the dialog.
  connect(install_button, &QPushButton::clicked, this, [this, install = std::move(install)] {
    if (install) install();
    accept();
  });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

}  // namespace zelko
