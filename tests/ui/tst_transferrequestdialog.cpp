#include "app/languagemanager.h"
#include "ui/transferrequestdialog.h"

#include "modalanswer.h"
#include "uitestsupport.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextDocument>

#include <functional>

using Answer = std::function<void(TransferRequestDialog &)>;
Q_DECLARE_METATYPE(Answer)

namespace {

TransferProtocol::TransferManifest manifest(qint32 files, qint64 bytes)
{
    TransferProtocol::TransferManifest m;
    m.totalFiles = files;
    m.totalBytes = bytes;
    return m;
}

QString shown(const QLabel *label)
{
    QTextDocument document;
    document.setHtml(label->text());
    return label->textFormat() == Qt::PlainText ? label->text() : document.toPlainText();
}

// What a reader sees: the headline, then "caption value" for each row of the form.
QStringList shownTexts(const QDialog &dialog)
{
    QStringList out{shown(dialog.findChild<QLabel *>())};
    const auto *form = dialog.findChild<QFormLayout *>();
    for (int row = 0; row < form->rowCount(); ++row) {
        const auto *caption = qobject_cast<QLabel *>(form->itemAt(row, QFormLayout::LabelRole)->widget());
        const auto *value = qobject_cast<QLabel *>(form->itemAt(row, QFormLayout::FieldRole)->widget());
        out << shown(caption) + (value ? QLatin1Char(' ') + shown(value) : QString());
    }
    return out;
}

QLineEdit *folderField(QDialog &dialog)
{
    return dialog.findChild<QLineEdit *>();
}

} // namespace

class TestTransferRequestDialog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        UiTest::applyAppLook();
        LanguageManager::instance()->setLanguage(QStringLiteral("zh_CN"));
    }

    void showsSenderCountSizeAndFolder_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint32>("files");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("plain") << "Alpha" << 3 << qint64(1536 * 1024)
                               << QStringList{"Alpha (192.168.1.20) 想要向您发送文件：", "文件数量： 3 个文件", "文件总大小： 1.50 MB", "保存位置："};
        QTest::newRow("nothing") << "Alpha" << 0 << qint64(0)
                                 << QStringList{"Alpha (192.168.1.20) 想要向您发送文件：", "文件数量： 0 个文件", "文件总大小： 0 B", "保存位置："};
        QTest::newRow("markup in the name") << "<img src=x><a href=\"http://e.com\">点我</a>" << 1 << qint64(5)
                                            << QStringList{"<img src=x><a href=\"http://e.com\">点我</a> (192.168.1.20) 想要向您发送文件：",
                                                           "文件数量： 1 个文件", "文件总大小： 5 B", "保存位置："};
        QTest::newRow("placeholder in the name") << "%2 & co" << 1 << qint64(5)
                                                 << QStringList{"%2 & co (192.168.1.20) 想要向您发送文件：", "文件数量： 1 个文件", "文件总大小： 5 B", "保存位置："};
    }

    void showsSenderCountSizeAndFolder()
    {
        QFETCH(QString, name);
        QFETCH(qint32, files);
        QFETCH(qint64, bytes);
        QFETCH(QStringList, texts);
        TransferRequestDialog dialog(name, QStringLiteral("192.168.1.20"), manifest(files, bytes), QStringLiteral("/data/in"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("收到文件传输请求"));
        QCOMPARE(dialog.minimumWidth(), 450);
        QCOMPARE(shownTexts(dialog), texts);
        QCOMPARE(folderField(dialog)->text(), QStringLiteral("/data/in"));
        auto *box = dialog.findChild<QDialogButtonBox *>();
        QCOMPARE(box->button(QDialogButtonBox::Ok)->text(), QStringLiteral("同意接收"));
        QCOMPARE(box->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("拒绝"));
    }

    void folderIsReturnedAsTyped_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::newRow("spaces kept") << "  /data/with space/ ";
        QTest::newRow("emptied") << "";
    }

    void folderIsReturnedAsTyped()
    {
        QFETCH(QString, typed);
        TransferRequestDialog dialog(QStringLiteral("Alpha"), QStringLiteral("1.2.3.4"), manifest(1, 1), QStringLiteral("/data/in"));
        folderField(dialog)->setText(typed);
        QCOMPARE(dialog.saveDirectory(), typed);
    }

    void answers_data()
    {
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<int>("result");
        const auto buttonOf = [](QDialog &d, QDialogButtonBox::StandardButton which) {
            return d.findChild<QDialogButtonBox *>()->button(which);
        };
        QTest::newRow("accept button") << Answer([=](TransferRequestDialog &d) { buttonOf(d, QDialogButtonBox::Ok)->click(); })
                                       << int(QDialog::Accepted);
        QTest::newRow("refuse button") << Answer([=](TransferRequestDialog &d) { buttonOf(d, QDialogButtonBox::Cancel)->click(); })
                                       << int(QDialog::Rejected);
        QTest::newRow("escape") << Answer([](TransferRequestDialog &d) { QTest::keyClick(&d, Qt::Key_Escape); }) << int(QDialog::Rejected);
        QTest::newRow("window closed") << Answer([](TransferRequestDialog &d) { d.close(); }) << int(QDialog::Rejected);
    }

    void answers()
    {
        QFETCH(Answer, answer);
        QFETCH(int, result);
        TransferRequestDialog dialog(QStringLiteral("Alpha"), QStringLiteral("1.2.3.4"), manifest(1, 1), QStringLiteral("/data/in"));
        ModalAnswer answering("TransferRequestDialog", [&](QWidget *) { answer(dialog); });
        QCOMPARE(dialog.exec(), result);
        QVERIFY(answering.answered());
    }

    void browsePicksOrKeepsTheFolder_data()
    {
        QTest::addColumn<bool>("pick");
        QTest::newRow("picked") << true;
        QTest::newRow("picker cancelled") << false;
    }

    void browsePicksOrKeepsTheFolder()
    {
        QFETCH(bool, pick);
        QTemporaryDir start, picked;
        TransferRequestDialog dialog(QStringLiteral("Alpha"), QStringLiteral("1.2.3.4"), manifest(1, 1), start.path());
        dialog.show();
        QString caption, startedIn;
        ModalAnswer answering("QFileDialog", [&](QWidget *window) {
            auto *picker = static_cast<QFileDialog *>(window);
            caption = picker->windowTitle();
            startedIn = picker->directory().absolutePath();
            if (!pick)
                return picker->reject();
            picker->setDirectory(picked.path());
            QMetaObject::invokeMethod(picker, "accept");
        });
        dialog.onBrowseDir();
        QVERIFY(answering.answered());
        QCOMPARE(caption, QStringLiteral("选择保存目录"));
        QCOMPARE(startedIn, QDir(start.path()).absolutePath());
        QCOMPARE(dialog.saveDirectory(), pick ? picked.path() : start.path());
    }

    void screenshots()
    {
        for (const QString &language : {QStringLiteral("zh_CN"), QStringLiteral("en")}) {
            LanguageManager::instance()->setLanguage(language);
            TransferRequestDialog plain(QStringLiteral("Beta"), QStringLiteral("192.168.1.5"), manifest(12, 734003200),
                                        QStringLiteral("/home/user/Downloads/Halcyonbridge"));
            QVERIFY(!UiTest::saveScreenshot(&plain, "request_" + language).isEmpty());
            TransferRequestDialog hostile(QStringLiteral("DESKTOP-7Q2M9K-设计部-王小明的工作站 <img src=x>"), QStringLiteral("192.168.100.200"),
                                          manifest(1, 6LL * 1024 * 1024 * 1024),
                                          QStringLiteral("/home/user/一个很长的保存目录名称/Received Files From Colleagues/2024"));
            QVERIFY(!UiTest::saveScreenshot(&hostile, "request_longname_" + language).isEmpty());
        }
    }
};

QTEST_MAIN(TestTransferRequestDialog)
#include "tst_transferrequestdialog.moc"
