/*
 * Supplies the viewer's start-up data: the content security policy text, and the context that
 * holds the icon and the embedded page.
 */
#include "app_context.hpp"

#include <QFile>
#include <QStringList>

namespace vostel::viewer {

QString content_security_policy(const std::vector<std::string>& picture_origins) {
  QStringList origins;
  // The origins end up space-separated in connect-src: a and b give "connect-src 'self' a b", and
  // an empty list leaves just 'self'.
  for (const auto& origin : picture_origins) origins << QString::fromStdString(origin);
  // The frames Worker is one of the shell's own scripts, served from the application's origin.
  return QStringLiteral(
             "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self'; "
             "connect-src 'self' %1")
      .arg(origins.join(QLatin1Char(' ')));
}

bool build_app_context(AppContext& out, QString& error) {
  QImage icon(16, 16, QImage::Format_RGBA8888);
  icon.fill(QColor(0x2E, 0x7D, 0xF7, 0xFF));
  out.icon = icon;

  QFile index(QStringLiteral(":/web/index.html"));
  // On failure the icon is already set, while index_html keeps what it held.
  if (!index.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("falta la página del visor en el programa");
    return false;
  }
  out.index_html = index.readAll();
  return true;
}

}  // namespace vostel::viewer
