#include "vostel/keychain/system_credential_store.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <qt6keychain/keychain.h>

namespace vostel::keychain {

using app_core::CredentialError;
using app_core::CredentialFailure;
using app_core::CredentialResult;

namespace {

// The one Qt thread on which every keychain job of the process runs (qtkeychain queues its jobs
// process-wide and needs an event loop). With a Qt application already running it is a QThread;
// without one (tools, tests) a thread of our own holds a QCoreApplication.
class QtHost {
public:
  // Made once and kept for the life of the process: qtkeychain's job queue belongs to the thread
  // that first ran a job, so the thread can never be replaced.
  static QtHost& instance() {
    static QtHost* host = [] {
      auto* h = new QtHost();
      // Registered after the Qt application exists, so this runs before Qt's own globals go.
      std::atexit([] { instance().shut_down(); });
      return h;
    }();
    return *host;
  }

  QObject* context() const { return context_; }
  bool on_host_thread() const { return QThread::currentThread() == context_->thread(); }

  // Timed-out jobs not yet answered: qtkeychain runs one job at a time, so later ones would wait.
  std::atomic<int> stalled{0};

private:
  QtHost() {
    if (QCoreApplication::instance()) {
      qthread_ = new QThread();
      qthread_->setObjectName("vostel-keychain");
      qthread_->start();
      context_ = new QObject();
      context_->moveToThread(qthread_);
      return;
    }
    std::promise<QObject*> ready;
    own_ = std::thread([&ready] {
      static int argc = 1;
      static char name[] = "vostel-keychain";
      static char* argv[] = {name, nullptr};
      QCoreApplication app(argc, argv);
      QObject context;
      ready.set_value(&context);
      app.exec();
    });
    context_ = ready.get_future().get();
  }

  void shut_down() {
    if (qthread_) {
      qthread_->quit();
      qthread_->wait(2000);
    } else if (own_.joinable()) {
      QMetaObject::invokeMethod(context_, [] { QCoreApplication::quit(); });
      own_.join();
    }
  }

  QThread* qthread_ = nullptr;
  std::thread own_;
  QObject* context_ = nullptr;
};

struct Answer {
  QKeychain::Error code = QKeychain::NoError;
  std::string error_text;
  std::string data;
};

struct Pending {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Answer> answer;
  bool abandoned = false;  // the caller stopped waiting
};

enum class JobKind { Read, Write, Delete };

class SystemCredentialStore final : public app_core::CredentialStore {
public:
  SystemCredentialStore(std::string service, std::chrono::milliseconds timeout)
      : host_(&QtHost::instance()), service_(QString::fromStdString(service)), timeout_(timeout) {}

  CredentialResult<std::string> read(std::string_view user) override {
    auto answer = run(JobKind::Read, user, {});
    if (!answer) return std::unexpected(answer.error());
    return std::move(answer->data);
  }

  CredentialResult<void> write(std::string_view user, std::string_view secret) override {
    auto answer = run(JobKind::Write, user, secret);
    if (!answer) return std::unexpected(answer.error());
    return {};
  }

  CredentialResult<void> remove(std::string_view user) override {
    auto answer = run(JobKind::Delete, user, {});
    if (!answer) return std::unexpected(answer.error());
    return {};
  }

private:
  static CredentialError failure(CredentialFailure kind, std::string text) { return CredentialError{kind, Error(std::move(text))}; }

  CredentialResult<Answer> run(JobKind kind, std::string_view user, std::string_view secret) {
    if (host_->on_host_thread())
      return std::unexpected(failure(CredentialFailure::Failed, "el llavero no se puede usar desde su propio hilo"));
    if (host_->stalled.load() > 0)
      return std::unexpected(failure(CredentialFailure::Unavailable, "el llavero del sistema no respondió a tiempo"));

    auto pending = std::make_shared<Pending>();
    QtHost* host = host_;
    QString service = service_;
    QString key = QString::fromUtf8(user.data(), static_cast<qsizetype>(user.size()));
    QString text = QString::fromUtf8(secret.data(), static_cast<qsizetype>(secret.size()));
    QMetaObject::invokeMethod(host->context(), [host, pending, kind, service, key, text] {
      QKeychain::Job* job = nullptr;
      switch (kind) {
        case JobKind::Read: job = new QKeychain::ReadPasswordJob(service, host->context()); break;
        case JobKind::Write: {
          auto* w = new QKeychain::WritePasswordJob(service, host->context());
          w->setTextData(text);
          job = w;
          break;
        }
        case JobKind::Delete: job = new QKeychain::DeletePasswordJob(service, host->context()); break;
      }
      job->setAutoDelete(true);
      job->setInsecureFallback(false);
      job->setKey(key);
      QObject::connect(job, &QKeychain::Job::finished, host->context(), [host, pending, kind](QKeychain::Job* done) {
        Answer a;
        a.code = done->error();
        a.error_text = done->errorString().toStdString();
        if (kind == JobKind::Read && a.code == QKeychain::NoError)
          a.data = static_cast<QKeychain::ReadPasswordJob*>(done)->textData().toStdString();
        std::lock_guard lock(pending->m);
        if (pending->abandoned) {
          host->stalled.fetch_sub(1);
          return;
        }
        pending->answer = std::move(a);
        pending->cv.notify_all();
      });
      job->start();
    });

    std::unique_lock lock(pending->m);
    if (!pending->cv.wait_for(lock, timeout_, [&] { return pending->answer.has_value(); })) {
      pending->abandoned = true;
      host_->stalled.fetch_add(1);
      return std::unexpected(failure(CredentialFailure::Unavailable, "el llavero del sistema no respondió a tiempo"));
    }
    Answer a = std::move(*pending->answer);
    switch (a.code) {
      case QKeychain::NoError: return a;
      case QKeychain::EntryNotFound: return std::unexpected(failure(CredentialFailure::NoEntry, a.error_text));
      case QKeychain::NoBackendAvailable:
      case QKeychain::NotImplemented: return std::unexpected(failure(CredentialFailure::Unavailable, a.error_text));
      default: return std::unexpected(failure(CredentialFailure::Failed, a.error_text));
    }
  }

  QtHost* host_;
  QString service_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<app_core::CredentialStore> make_system_credential_store(std::string service, std::chrono::milliseconds timeout) {
  return std::make_shared<SystemCredentialStore>(std::move(service), timeout);
}

}  // namespace vostel::keychain
