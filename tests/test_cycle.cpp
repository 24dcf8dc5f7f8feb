#include <QtTest>
class X: public QObject{Q_OBJECT private slots: void t(){QVERIFY(true);}};
QTEST_APPLESS_MAIN(X)
#include "test_cycle.moc"
