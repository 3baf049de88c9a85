// vostel-drag-source FILE X Y: a small window at X,Y that drags FILE (as a local file address) once
// the mouse is pressed and moved on it, the way a file manager does. The end-to-end suite uses it
// to drop files on the viewer. Prints "listo" once shown; exits 0 when the drop was taken.
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace {

class Source : public QWidget {
public:
  explicit Source(QString path) : path_(std::move(path)) {
    setWindowTitle(QStringLiteral("vostel-arrastre"));
    resize(120, 120);
  }

protected:
  void mouseMoveEvent(QMouseEvent* event) override {
    if (started_ || !(event->buttons() & Qt::LeftButton)) return;
    started_ = true;
    auto* drag = new QDrag(this);
    auto* mime = new QMimeData;
    mime->setUrls({QUrl::fromLocalFile(path_)});
    drag->setMimeData(mime);
    const Qt::DropAction done = drag->exec(Qt::CopyAction);
    std::printf("%s\n", done == Qt::CopyAction ? "soltado" : "rechazado");
    std::fflush(stdout);
    QCoreApplication::exit(done == Qt::CopyAction ? 0 : 1);
  }

private:
  QString path_;
  bool started_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "uso: vostel-drag-source ARCHIVO X Y\n");
    return 2;
  }
  QApplication app(argc, argv);
  Source window(QString::fromLocal8Bit(argv[1]));
  window.move(std::atoi(argv[2]), std::atoi(argv[3]));
  window.show();
  std::printf("listo\n");
  std::fflush(stdout);
  return app.exec();
}
