#pragma once
// Serves the embedded front end (and the shell's own page scripts) from vostel://app/.

#include <QByteArray>
#include <QWebEngineUrlSchemeHandler>

namespace vostel::viewer {

// Must run before the QApplication exists.
void register_app_scheme();

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
public:
  // index_html: the page as built; its policy tag is replaced by `policy`.
  AssetSchemeHandler(const QByteArray& index_html, const QString& policy, QObject* parent = nullptr);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

  // The page with exactly one policy tag, holding `policy` (exposed for tests of the rewrite).
  static QByteArray with_policy(const QByteArray& html, const QString& policy);

private:
  QByteArray index_;
};

}  // namespace vostel::viewer
