#pragma once
// The tray icon and its menu: "Abrir Vostel" shows the main window, "Salir" ends the process.

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include "vostel/runtime/error.hpp"

namespace vostel::viewer {

class Shell;

class Tray : public QObject {
  Q_OBJECT
public:
  static Result<std::unique_ptr<Tray>> build(Shell& shell, const QIcon& icon);
  ~Tray() override;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  explicit Tray(Shell& shell);
  void on_icon_event(QSystemTrayIcon::ActivationReason reason);
  void on_menu_event(const QString& id);

  Shell& shell_;
  QMenu menu_;
  QSystemTrayIcon icon_;
  bool show_on_release_ = false;
};

}  // namespace vostel::viewer
