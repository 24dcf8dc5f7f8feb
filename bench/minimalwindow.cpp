// The floor a Qt 6 program's start-up is held against: a main window of the
// editor's size with a menu bar, and nothing else.

#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Minimal"));
    QMenu* file = window.menuBar()->addMenu(QStringLiteral("&File"));
    file->addAction(QStringLiteral("&Open"));
    file->addAction(QStringLiteral("&Exit"), &window, &QWidget::close);
    window.menuBar()->addAction(QStringLiteral("&About"));
    window.setCentralWidget(new QWidget);
    window.centralWidget()->setFixedSize(346, 130);
    window.show();
    return QApplication::exec();
}
