#pragma once
// What the main window shows while start-up waits (on the credential store, its unlock prompt,
// or another start on the same data folder): the reason, in words, and a way to quit. Drawn by
// Qt itself over the web view, so it shows before the page exists.

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "vostel/app_core/setup.hpp"

namespace vostel::viewer {

class WaitingView : public QWidget {
  Q_OBJECT
public:
  // Covers `window` (and follows its size) until it is deleted.
  explicit WaitingView(QWidget& window);

  void show_wait(app_core::StartWait what);
  static QString text_of(app_core::StartWait what);

signals:
  void quit_requested();

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  QLabel* message_;
  QPushButton* quit_;
};

}  // namespace vostel::viewer
