#pragma once
// The tray's decisions on one UI thread: the icon on each tick and the menu on each click, with
// the cells that live between them.
#include "vltray/logic/actions.h"
#include "vltray/logic/host.h"
#include "vltray/logic/presentation.h"
#include "vltray/logic/scan.h"

namespace vl::tray {

class TrayController {
 public:
  explicit TrayController(ActionHost& host) : host_(host) {}

  // One 700 ms tick: what the icon shows now.
  Presentation refresh();

  // A click on the icon: builds and shows the menu, then runs the chosen item. A message box,
  // the menu, the file dialog and the waits for the service program each run a message loop of
  // their own, in which a further click arrives; while one click's menu or action is still
  // running the next click is refused (false) instead of opening a second menu inside the first.
  bool open_menu();
  bool busy() const { return busy_; }

  bool engine_loaded() const { return engine_.loaded(); }

 private:
  ActionHost& host_;
  TrayCells cells_;
  EngineCell engine_;
  bool busy_ = false;
};

}  // namespace vl::tray
