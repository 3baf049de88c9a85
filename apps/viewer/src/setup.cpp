#include "setup.hpp"

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>

#include "app_context.hpp"
#include "vostel/app_core/setup.hpp"
#include "vostel/keychain/system_credential_store.hpp"
#include "vostel/runtime/log.hpp"
#include "vostel/runtime/text.hpp"

namespace vostel::viewer {

QString resolve_data_folder() {
  // Linux keeps no roaming/local split: the data home stands for the roaming folder, the cache
  // home for the local one; both must be readable, as on the desktop the layout comes from.
  // Without HOME (or an absolute XDG folder) Qt would answer a folder under "/": not the user's.
  const auto known = [](const char* xdg) {
    return QDir::isAbsolutePath(qEnvironmentVariable(xdg)) || QDir::isAbsolutePath(qEnvironmentVariable("HOME"));
  };
  if (!known("XDG_DATA_HOME") || !known("XDG_CACHE_HOME")) return QStringLiteral(".vostel-viewer");
  const QString roaming = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  const QString local = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  if (roaming.isEmpty() || local.isEmpty()) return QStringLiteral(".vostel-viewer");
  return QDir(roaming).filePath(QStringLiteral("%1/vostel-viewer/data").arg(kOrganisationFolder));
}

Status create_private_folder(const QString& folder) {
  const QString absolute = QDir(folder).absolutePath();
  QStringList missing;
  for (QString path = absolute; !QFileInfo::exists(path);) {
    missing.prepend(path);
    const QString parent = QFileInfo(path).path();
    if (parent == path) break;
    path = parent;
  }
  for (const QString& path : missing) {
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
      return fail(Error("creando " + folder.toStdString(), Error(text::errno_text(errno))));
  }
  struct stat st {};
  if (::stat(QFile::encodeName(absolute).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(Error("creando " + folder.toStdString(), Error("no es una carpeta")));
  return {};
}

std::shared_ptr<app_core::CredentialStore> make_credential_store() {
  return keychain::make_system_credential_store(std::string(app_core::application_identifier));
}

Result<std::shared_ptr<app_core::AppState>> open_app_state(const QString& data_folder, rt::Executor executor,
                                                           std::shared_ptr<app_core::CredentialStore> credentials,
                                                           const app_core::StartHooks& hooks) {
  return app_core::setup_state(std::filesystem::path(QFile::encodeName(data_folder).toStdString()), std::move(credentials),
                               std::move(executor), hooks);
}

}  // namespace vostel::viewer
