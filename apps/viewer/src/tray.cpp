/*
 * Puts an icon and a two-entry menu in the system tray and turns their signals into calls on the
 * shell. The build step wires everything up and shows the icon last. A click on the icon and the
 * "mostrar" entry both end in showing the main window, while "salir" quits.
 */
#include "tray.hpp"

#include <QApplication>
#include <QMouseEvent>

#include "shell.hpp"

namespace vostel::viewer {

Tray::Tray(Shell& shell) : shell_(shell) {}

Tray::~Tray() { qApp->removeEventFilter(this); }

Result<std::unique_ptr<Tray>> Tray::build(Shell& shell, const QIcon& icon) {
  std::unique_ptr<Tray> tray(new Tray(shell));
  for (auto [id, label] : {std::pair{"mostrar", "Abrir Vostel"}, std::pair{"salir", "Salir"}}) {
    QAction* action = tray->menu_.addAction(QString::fromUtf8(label));
    if (!action) return fail("no se pudo crear el menú de la bandeja");
    const QString item = QString::fromLatin1(id);
    action->setObjectName(item);
    connect(action, &QAction::triggered, tray.get(), [t = tray.get(), item] { t->on_menu_event(item); });
  }
  // Checked before the filter is installed and the icon shown, so a failure here just destroys the
  // half-built tray.
  if (icon.isNull()) return fail("la aplicación no tiene ícono, y la bandeja necesita uno");
  tray->icon_.setIcon(icon);
  tray->icon_.setToolTip(QStringLiteral("Vostel"));
  tray->icon_.setContextMenu(&tray->menu_);
  connect(&tray->icon_, &QSystemTrayIcon::activated, tray.get(),
          [t = tray.get()](QSystemTrayIcon::ActivationReason r) { t->on_icon_event(r); });
  // Filtering on the application sees the release whichever of its objects receives it.
  qApp->installEventFilter(tray.get());
  tray->icon_.show();
  return tray;
}

void Tray::on_icon_event(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::Trigger) return;
  // An embedded tray icon reports the press; the window shows on the release that ends it.
  if (QGuiApplication::mouseButtons() & Qt::LeftButton)
    show_on_release_ = true;
  else
    shell_.show_main_window();
}

bool Tray::eventFilter(QObject* watched, QEvent* event) {
  if (show_on_release_ && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    show_on_release_ = false;
    shell_.show_main_window();
  }
  // The base returns false, so the release still reaches its receiver.
  return QObject::eventFilter(watched, event);
}

void Tray::on_menu_event(const QString& id) {
  if (id == QLatin1String("salir"))
    shell_.quit();
  else if (id == QLatin1String("mostrar"))
    shell_.show_main_window();
}

}  // namespace vostel::viewer
