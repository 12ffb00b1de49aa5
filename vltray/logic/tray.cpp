/*
 * Joins the tray's two events to the logic: a tick turns the host's status into a presentation, a
 * click runs one menu command.
 */
#include "vltray/logic/tray.h"

namespace vl::tray {

Presentation TrayController::refresh() {
  return refresh_presentation(cells_, [this] { return host_.read_status(); }, host_.now_epoch_secs());
}

bool TrayController::open_menu() {
  if (busy_) return false;
  busy_ = true;
  // Clears busy_ on every way out, exceptions included; if it stayed set, every later click would
  // be refused.
  struct Leave {
    bool& flag;
    ~Leave() { flag = false; }
  } leave{busy_};
  MenuCommand chosen = host_.show_menu(build_menu(host_));
  run_command(host_, engine_, chosen);
  return true;
}

}  // namespace vl::tray
