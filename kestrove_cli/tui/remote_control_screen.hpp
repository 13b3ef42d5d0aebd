#pragma once
// RemoteControlScreen: the panel that shows where this session can be
// opened on the Code surfaces, draws that address as a QR code, and
// disconnects or reconnects the session's link. It knows nothing of the
// application: it takes what it shows and what its options do as input.
// UI thread only.
#include <functional>
#include <optional>
#include <string>

#include "kestrove_cli/termkit/app.hpp"
#include "kestrove_cli/termkit/option_list.hpp"
#include "kestrove_cli/termkit/widgets.hpp"

namespace kestrove::tui {

/// What the panel shows and does.
struct RemoteControlInput {
  /// The attached link's session address; none when no link is attached.
  std::optional<std::string> address;
  /// Whether somebody is signed in (read only when no link is attached).
  bool signed_in = false;
  /// "Disconnect this session" and "Reconnect this session"; each runs
  /// before the panel closes.
  std::function<void()> disconnect;
  std::function<void()> reconnect;
  /// Draws an address as terminal text; "" or a throw means it could not.
  /// Default: a QR code at level M in half blocks.
  std::function<std::string(const std::string& address)> draw_qr;
};

/// The header text of the panel for its state. Pure.
termkit::StyledText remote_control_header(const RemoteControlInput& in);

/// The modal panel. Answers the chosen option's id ("disconnect",
/// "reconnect", "continue") or none for Escape; "Show QR code" keeps it
/// open.
class RemoteControlScreen : public termkit::ModalView<std::string> {
 public:
  explicit RemoteControlScreen(RemoteControlInput input);

  termkit::OptionList& options() { return *list_; }
  termkit::Static& header() { return *header_; }
  termkit::Static& qr_area() { return *qr_; }

  /// Draws the address into the QR area and shows it (the address itself,
  /// dim, when drawing fails).
  void show_qr();

 private:
  void choose(const std::string& id);

  RemoteControlInput input_;
  termkit::Static* header_ = nullptr;
  termkit::OptionList* list_ = nullptr;
  termkit::Static* qr_ = nullptr;
};

}  // namespace kestrove::tui
