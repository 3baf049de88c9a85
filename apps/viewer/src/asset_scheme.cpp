/*
 * Answers requests on the application's custom scheme from Qt resources compiled into the program.
 * The scheme is registered first; a handler built later rewrites the index page once with its
 * policy and keeps the result. Each request then passes the method and host check, the index
 * shortcut, the path check and the resource lookup, and ends in exactly one reply or failure.
 */
#include "asset_scheme.hpp"

#include <QBuffer>
#include <QFile>
#include <QRegularExpression>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "app_context.hpp"

namespace vostel::viewer {

void register_app_scheme() {
  QWebEngineUrlScheme scheme(kScheme);
  // Host syntax means a URL has a host but no port or user part, so a page's origin is just scheme
  // and host.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

namespace {

QByteArray mime_for(const QString& path) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html"},  {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},    {".ico", "image/x-icon"},     {".woff2", "font/woff2"},
      {".woff", "font/woff"},  {".json", "application/json"}, {".wasm", "application/wasm"}};
  // The dot is part of each suffix, so "a.json" does not match ".js". Matching is case-sensitive:
  // "A.PNG" falls through to the generic type.
  for (const auto& [ext, type] : types)
    if (path.endsWith(QLatin1String(ext))) return type;
  return "application/octet-stream";
}

}  // namespace

AssetSchemeHandler::AssetSchemeHandler(const QByteArray& index_html, const QString& policy, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), index_(with_policy(index_html, policy)) {}

QByteArray AssetSchemeHandler::with_policy(const QByteArray& html, const QString& policy) {
  QString page = QString::fromUtf8(html);
  static const QRegularExpression tag(
      QStringLiteral("<meta\\s+http-equiv=\"Content-Security-Policy\"[^>]*>\\s*"),
      QRegularExpression::CaseInsensitiveOption);
  // Old tags go before the new one is inserted, because the same pattern would also remove the new
  // one.
  page.remove(tag);
  QString meta = QStringLiteral("<meta http-equiv=\"Content-Security-Policy\" content=\"%1\" />")
                     .arg(policy.toHtmlEscaped());
  // The policy must come before anything it governs: first thing in the head.
  static const QRegularExpression head(QStringLiteral("<head[^>]*>"), QRegularExpression::CaseInsensitiveOption);
  auto m = head.match(page);
  if (m.hasMatch())
    page.insert(m.capturedEnd(), meta);
  else
    page.prepend(meta);
  return page.toUtf8();
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (job->requestMethod() != "GET" || url.host() != QLatin1String(kHost)) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  QString path = url.path(QUrl::FullyDecoded);
  if (path.isEmpty() || path == "/" || path == "/index.html") {
    // Parented to the job, which reads from it after this method returns; both are then freed
    // together.
    auto* buffer = new QBuffer(job);
    buffer->setData(index_);
    job->reply("text/html", buffer);
    return;
  }
  // Only plain paths below the root: nothing climbs out of the resources.
  if (path.contains(QLatin1String("/..")) || path.contains(QLatin1Char('\\'))) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // mid(9) drops "/__vostel" but keeps the slash after it: "/__vostel/a.js" becomes
  // ":/shell/a.js", while "/a.js" becomes ":/web/a.js".
  QString resource = path.startsWith(QLatin1String("/__vostel/")) ? QStringLiteral(":/shell") + path.mid(9)
                                                                    : QStringLiteral(":/web") + path;
  QFile file(resource);
  if (!file.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* buffer = new QBuffer(job);
  buffer->setData(file.readAll());
  job->reply(mime_for(path), buffer);
}

}  // namespace vostel::viewer
