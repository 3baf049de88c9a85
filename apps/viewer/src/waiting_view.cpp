/*
 * Covers the main window with a styled panel that tells the user why start-up is waiting and
 * offers a quit button. The panel is a child of the window it covers and watches that window's
 * events to keep the same size. Each new wait reason replaces the message, and the button's click
 * leaves as a signal for the owner to act on.
 */
#include "waiting_view.hpp"

#include <QEvent>
#include <QVBoxLayout>

namespace vostel::viewer {

QString WaitingView::text_of(app_core::StartWait what) {
  switch (what) {
    case app_core::StartWait::CredentialStore:
      return QStringLiteral("Buscando la identidad de este equipo en el llavero del sistema…");
    case app_core::StartWait::OtherStart:
      return QStringLiteral("Otra ventana de Vostel está abriendo los mismos datos. Vostel sigue en cuanto termine.");
    case app_core::StartWait::UnlockPrompt:
      return QStringLiteral("El llavero del sistema está bloqueado. Desbloquealo en la ventana que abrió el sistema "
                            "y Vostel sigue solo.");
  }
  // Reached only for a value outside the cases above; the message then becomes empty.
  return {};
}

WaitingView::WaitingView(QWidget& window) : QWidget(&window) {
  setObjectName(QStringLiteral("espera"));
  // A plain QWidget subclass does not paint a style sheet's background without this attribute.
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("#espera { background: #0a0b0d; }"
                               "QLabel { color: #e7e9ee; font-size: 14px; }"
                               "QLabel#titulo { font-size: 20px; font-weight: 600; }"
                               "QPushButton { color: #e7e9ee; background: #6b7fd7; border: none; border-radius: 6px;"
                               " padding: 8px 22px; font-size: 13px; }"
                               "QPushButton:focus { outline: none; border: 2px solid #e7e9ee; }"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(48, 48, 48, 48);
  layout->setSpacing(18);
  layout->addStretch(1);
  auto* title = new QLabel(QStringLiteral("Vostel"), this);
  title->setObjectName(QStringLiteral("titulo"));
  title->setAlignment(Qt::AlignCenter);
  layout->addWidget(title);
  message_ = new QLabel(QStringLiteral("Abriendo Vostel…"), this);
  message_->setObjectName(QStringLiteral("motivo"));
  message_->setAlignment(Qt::AlignCenter);
  message_->setWordWrap(true);
  layout->addWidget(message_);
  quit_ = new QPushButton(QStringLiteral("Salir"), this);
  quit_->setObjectName(QStringLiteral("salir"));
  quit_->setCursor(Qt::PointingHandCursor);
  quit_->setDefault(true);
  layout->addWidget(quit_, 0, Qt::AlignHCenter);
  layout->addStretch(1);
  connect(quit_, &QPushButton::clicked, this, &WaitingView::quit_requested);

  // No layout of the window manages this view, so the filter is what keeps it covering the window
  // after a resize.
  window.installEventFilter(this);
  setGeometry(window.rect());
  raise();
  show();
  quit_->setFocus();
}

void WaitingView::show_wait(app_core::StartWait what) {
  message_->setText(text_of(what));
  raise();
}

bool WaitingView::eventFilter(QObject* watched, QEvent* event) {
  // The window already has its new size when this event arrives: grown from 1000x700 to 1200x800,
  // its rect gives 0,0 1200x800 here.
  if (watched == parent() && event->type() == QEvent::Resize) setGeometry(static_cast<QWidget*>(parent())->rect());
  return QWidget::eventFilter(watched, event);
}

}  // namespace vostel::viewer
