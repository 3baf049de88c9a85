#pragma once
// The configuration compiled into the program and the embedded front end, built once at start-up.

#include <QImage>
#include <QString>

#include <string>
#include <vector>

#include "vostel/app_core/identity_store.hpp"

namespace vostel::viewer {

inline constexpr const char* kProductName = "Vostel";
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kDescription = "Zivur de Vostel: la app desde la que se ve y controla otra máquina.";
// The folder between the user's data folder and "vostel-viewer".
inline constexpr const char* kOrganisationFolder = "vostel";

// The application's pages are served from vostel://app/.
inline constexpr const char* kScheme = "vostel";
inline constexpr const char* kHost = "app";
inline constexpr const char* kOrigin = "vostel://app";

struct MainWindowConfig {
  QString label = "main";
  QString page = "index.html";
  QString title = "Vostel";
  int width = 1180;
  int height = 760;
  int min_width = 940;
  int min_height = 600;
};

struct AppContext {
  MainWindowConfig main_window;
  QImage icon;           // 16 x 16, plain blue
  QByteArray index_html; // the embedded page, as the front end built it
};

// The policy of every page; connect-src gets the loopback picture origins appended by the shell.
QString content_security_policy(const std::vector<std::string>& picture_origins);

// Builds the context; an empty result means the embedded front end is missing.
bool build_app_context(AppContext& out, QString& error);

}  // namespace vostel::viewer
