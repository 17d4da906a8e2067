// The window end to end with a real mosquitto on loopback, plain and TLS: the
// connection buttons, the presence topic and its will, subscribe, receive,
// publish, the data files, and the start options that point it at a broker.

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include "TListBox.h"
#include "LogBox.h"
#include <QProcess>
#include <QRegularExpression>
#include <QPushButton>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "AppTestSupport.h"
#include "StartConnection.h"
#include "StartOptions.h"
#include "TApplication.h"
#include "TRadioGroup.h"
#include "AedesBroker.h"
#include "ProxyServer.h"
#include "TestBroker.h"
#include "TestCerts.h"
#include "uMQTT.h"

namespace {

// A mosquitto_sub or mosquitto_pub run alongside the window; its output is
// read once it has finished, while the event loop keeps the window going.
struct TTool {
  QProcess Process;
  TTool(const QString &Program, const QStringList &Args)
  {
    Process.setProcessChannelMode(QProcess::SeparateChannels);
    Process.start(Program, Args);
    Process.waitForStarted(10000);
  }
  ~TTool()
  {
    if (Process.state() != QProcess::NotRunning) {
      Process.kill();
      Process.waitForFinished(5000);
    }
  }
  bool Finish(int TimeoutMs = 20000)
  {
    return WaitFor([&] { return Process.state() == QProcess::NotRunning; }, TimeoutMs);
  }
  QString Output() { return QString::fromUtf8(Process.readAllStandardOutput()); }
};

QStringList SubArgs(const TestBroker &Broker, const QString &Topic, int Count, int Seconds = 20)
{
  return {"-h", "127.0.0.1", "-p", QString::number(Broker.Port()), "-t", Topic, "-v",
          "-C", QString::number(Count), "-W", QString::number(Seconds)};
}

// The retained value of a topic, as a fresh subscriber sees it ("" when none
// arrives within the wait; a retained value arrives at once).
QString Retained(const TestBroker &Broker, const std::string &Topic, int WaitMs = 20000)
{
  TTool Sub("mosquitto_sub", SubArgs(Broker, QString::fromStdString(Topic), 1, std::max(1, WaitMs / 1000)));
  Sub.Finish();
  return Sub.Output().trimmed().section(' ', 1);
}

void Publish(const TestBroker &Broker, const QString &Topic, const QString &Message)
{
  TTool Pub("mosquitto_pub", {"-h", "127.0.0.1", "-p", QString::number(Broker.Port()), "-t", Topic, "-m", Message});
  Pub.Finish();
}

QString BrokerLog(const TestBroker &Broker)
{
  return QString::fromUtf8(FileBytes(QString::fromStdString(Broker.LogFile())));
}

bool LogHas(TfrmMain &W, const QString &Text)
{
  for (const QString &Line : LogLines(W))
    if (Line.mid(20).startsWith(Text))
      return true;
  return false;
}

int LogCount(TfrmMain &W, const QString &Text)
{
  int Count = 0;
  for (const QString &Line : LogLines(W))
    Count += Line.mid(20) == Text;
  return Count;
}

// SUBACK and UNSUBACK lines ("Message N disposed of.") seen so far.
int AcknowledgedSubscriptions(TfrmMain &W)
{
  static const QRegularExpression Line("^Status: Message \\d+ disposed of\\.$");
  int Count = 0;
  for (const QString &Text : LogLines(W))
    Count += Line.match(Text.mid(20)).hasMatch();
  return Count;
}

bool Online(TfrmMain &W)
{
  return W.sttConnection->text() != "Offline";
}

// Types the settings and clicks Connect, as a user would.
void Connect(TfrmMain &W, int Port, bool Tls)
{
  W.show();
  W.edtBroker->setText("127.0.0.1");
  W.edtPort->setText(QString::number(Port));
  W.rdgSSL->SetItemIndex(Tls ? 0 : 1);
  QTest::mouseClick(W.btnConn, Qt::LeftButton);
}

std::string PresenceTopic(TfrmMain &W)
{
  return ("Vyr/" + W.edtClientID->text() + "/status").toStdString();
}

// The protocol levels the window speaks (--protocol), each with the mark
// mosquitto's log gives a client that connected at it.
struct TLevel {
  const char *Option;
  const char *BrokerMark;
};
constexpr TLevel Levels[] = {{"3.1", "p1"}, {"3.1.1", "p2"}, {"5", "p5"}};

// The window as started with --protocol set to the level, and More options.
void UseLevel(TfrmMain &W, const TLevel &Level, const QStringList &More = {})
{
  const TStartOptions Start = ParseStartOptions(QStringList{"--protocol", Level.Option} + More);
  ASSERT_EQ(Start.Error.toStdString(), "");
  ASSERT_EQ(ApplyStartOptions(W, Start).toStdString(), "");
}

// The broker saw the client connect at the level.
bool ConnectedAtLevel(const TestBroker &Broker, const QString &Id, const TLevel &Level)
{
  return BrokerLog(Broker).contains(QStringLiteral(" as %1 (%2,").arg(Id, QLatin1String(Level.BrokerMark)));
}

} // namespace

TEST(WindowBroker, ConnectPlainAndTls)
{
  TestBroker Broker({.Tls = true});
  for (const bool Tls : {false, true}) {
    SCOPED_TRACE(Tls ? "TLS" : "plain");
    TErrorBoxes Boxes;
    TTestWindow W;
    Connect(*W, Tls ? Broker.TlsPort() : Broker.Port(), Tls);
    ASSERT_TRUE(WaitFor([&] { return Online(*W); }, 20000)) << W->memLog->Text().toStdString();
    EXPECT_TRUE(LogHas(*W, "Status: Connecting to 127.0.0.1 on Port "));
    EXPECT_TRUE(LogHas(*W, "Status: Connection ACCEPTED"));
    EXPECT_TRUE(LogHas(*W, "Client online"));
    if (Tls) {
      EXPECT_TRUE(LogHas(*W, "TLS Connection: "));
      EXPECT_TRUE(W->sttConnection->text().startsWith("TLS")) << W->sttConnection->text().toStdString();
      // Without a CA the window verifies nothing, and says how to have it verify.
      EXPECT_EQ(W->sttConnection->toolTip(),
                "Encrypted, but the broker's certificate was not verified: start the window with --cafile naming "
                "the CA certificate that signed it to verify it");
    } else {
      EXPECT_TRUE(LogHas(*W, "Insecure Connection"));
      EXPECT_EQ(W->sttConnection->text(), "Insecure");
      EXPECT_EQ(W->sttConnection->toolTip(), "Not encrypted, and the broker is not verified");
    }
    EXPECT_FALSE(W->btnConn->isEnabled());
    EXPECT_TRUE(W->btnDisc->isEnabled());
    EXPECT_FALSE(W->btnAct->isEnabled());
    EXPECT_TRUE(W->btnInac->isEnabled());
    EXPECT_EQ(Retained(Broker, PresenceTopic(*W)), "1");
    EXPECT_TRUE(Boxes.Texts.isEmpty()) << Boxes.Texts.join(" | ").toStdString();
  }
}

// At every level the presence topic means the same: "1" on connect; Disconnect
// drops the link without DISCONNECT, the broker delivers the will ("0") to a
// subscriber, and the client comes back by itself with "1". At 5 also with
// "Clean Session" No and a session the broker keeps for a minute: the will
// goes at once, not when the session would end, and the session is found again.
TEST(WindowBroker, DisconnectLeavesTheWillAndTheClientReconnects)
{
  TestBroker Broker;
  const struct {
    const TLevel &Level;
    bool Kept;
  } Rows[] = {{Levels[0], false}, {Levels[1], false}, {Levels[2], false}, {Levels[2], true}};
  for (const auto &Row : Rows) {
    const TLevel &Level = Row.Level;
    SCOPED_TRACE(std::string(Level.Option) + (Row.Kept ? ", session kept" : ""));
    TTestWindow W;
    ASSERT_NO_FATAL_FAILURE(UseLevel(*W, Level, Row.Kept ? QStringList{"--session-expiry", "60"} : QStringList{}));
    W->rdgClean->SetItemIndex(Row.Kept ? 1 : 0);
    Connect(*W, Broker.Port(), false);
    ASSERT_TRUE(WaitFor([&] { return Online(*W); }, 20000));
    const QString Id = W->edtClientID->text();
    EXPECT_TRUE(ConnectedAtLevel(Broker, Id, Level)) << BrokerLog(Broker).toStdString();
    const std::string Topic = PresenceTopic(*W);
    TTool Watch("mosquitto_sub", SubArgs(Broker, QString::fromStdString(Topic), 3));
    // The watcher has subscribed once it has the retained "1".
    ASSERT_TRUE(WaitFor([&] { return Watch.Process.peek(4096).contains(" 1"); }));
    QTest::mouseClick(W->btnDisc, Qt::LeftButton);
    EXPECT_TRUE(WaitFor([&] { return !Online(*W); }));
    EXPECT_TRUE(LogHas(*W, "Client offline"));
    EXPECT_TRUE(W->btnConn->isEnabled());
    EXPECT_TRUE(W->btnAct->isEnabled());
    // The broker got no DISCONNECT and publishes the will; six seconds later the
    // client is back by itself and announces "1" again.
    ASSERT_TRUE(WaitFor([&] { return LogCount(*W, "Client online") == 2; }, 25000));
    ASSERT_TRUE(Watch.Finish());
    const QString Topicq = QString::fromStdString(Topic);
    EXPECT_EQ(Watch.Output().split('\n', Qt::SkipEmptyParts),
              QStringList({Topicq + " 1", Topicq + " 0", Topicq + " 1"}));
    EXPECT_FALSE(BrokerLog(Broker).contains("Received DISCONNECT from " + Id));
    EXPECT_EQ(LogCount(*W, "Status: Session present."), Row.Kept ? 1 : 0) << LogLines(*W).join('\n').toStdString();
  }
}

// At every level Inactive publishes "0" and ends with a DISCONNECT that
// leaves the will unsent: a subscriber gets that one "0" only.
TEST(WindowBroker, InactivePublishesZeroBeforeDisconnect)
{
  TestBroker Broker;
  for (const TLevel &Level : Levels) {
    SCOPED_TRACE(Level.Option);
    TTestWindow W;
    ASSERT_NO_FATAL_FAILURE(UseLevel(*W, Level));
    Connect(*W, Broker.Port(), false);
    ASSERT_TRUE(WaitFor([&] { return Online(*W); }, 20000));
    const QString Id = W->edtClientID->text();
    EXPECT_TRUE(ConnectedAtLevel(Broker, Id, Level)) << BrokerLog(Broker).toStdString();
    const QString Topic = QString::fromStdString(PresenceTopic(*W));
    TTool Watch("mosquitto_sub", SubArgs(Broker, Topic, 3));
    ASSERT_TRUE(WaitFor([&] { return Watch.Process.peek(4096).contains(" 1"); }));
    QTest::mouseClick(W->btnInac, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return !Online(*W); }));
    EXPECT_FALSE(W->mqt->Enabled());
    EXPECT_EQ(Retained(Broker, PresenceTopic(*W)), "0");
    QString Log;
    ASSERT_TRUE(WaitFor([&] {
      Log = BrokerLog(Broker);
      return Log.contains("Client " + Id + " disconnected.");
    })) << Log.toStdString();
    const qsizetype Zero =
        Log.lastIndexOf(QString("Received PUBLISH from %1 (d0, q0, r1, m0, 'Vyr/%1/status'").arg(Id));
    ASSERT_GE(Zero, 0) << Log.toStdString();
    EXPECT_LT(Zero, Log.indexOf("Received DISCONNECT from " + Id));
    // A client that was deactivated does not come back; the broker, which has
    // let the session go, never sends the will after the window's own "0".
    RunLoop(1000);
    EXPECT_EQ(LogCount(*W, "Client online"), 1);
    EXPECT_EQ(QString::fromUtf8(Watch.Process.peek(4096)).split('\n', Qt::SkipEmptyParts),
              QStringList({Topic + " 1", Topic + " 0"}));
    // Active brings it back with the settings of the last Connect.
    QTest::mouseClick(W->btnAct, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return Online(*W); }, 20000));
    EXPECT_EQ(Retained(Broker, PresenceTopic(*W)), "1");
    ASSERT_TRUE(Watch.Finish());
    EXPECT_EQ(Watch.Output().split('\n', Qt::SkipEmptyParts),
              QStringList({Topic + " 1", Topic + " 0", Topic + " 1"}));
  }
}

TEST(WindowBroker, SubscribeReceivePublishAndSave)
{
  TestBroker Broker;
  TTestWindow W;
  W->chkSave->setChecked(true);
  Connect(*W, Broker.Port(), false);
  ASSERT_TRUE(WaitFor([&] { return Online(*W); }, 20000));
  W->edtTopic->setText("sensors/#");
  W->rdgQosSub->SetItemIndex(1);
  ASSERT_TRUE(W->btnSubs->isEnabled());
  QTest::mouseClick(W->btnSubs, Qt::LeftButton);
  EXPECT_EQ(ShownTopics(*W), QStringList("sensors/#=[subscribed]"));
  // The SUBACK has come back once its packet is disposed of.
  ASSERT_TRUE(WaitFor([&] { return AcknowledgedSubscriptions(*W) == 1; }));

  Publish(Broker, "sensors/t1", "21.5");
  ASSERT_TRUE(WaitFor([&] { return ShownTopics(*W).size() == 2; }));
  EXPECT_EQ(ShownTopics(*W), QStringList({"sensors/#=[subscribed]", "sensors/t1=21.5"}));
  EXPECT_TRUE(LogHas(*W, "sensors/t1=21.5"));
  EXPECT_TRUE(FileBytes(W.Data.filePath("sensors-t1.csv")).endsWith(";21.5\r\n"));

  // Publish to the selected line; the message comes back through the subscription.
  TTool Watch("mosquitto_sub", SubArgs(Broker, "sensors/t1", 1));
  ASSERT_TRUE(WaitFor([&] { return BrokerLog(Broker).count("Received SUBSCRIBE") >= 2; }));
  const QRect Row = W->lbxTopic->visualRect(W->lbxTopic->model()->index(1, 0));
  QTest::mouseClick(W->lbxTopic->viewport(), Qt::LeftButton, {}, Row.center());
  W->edtMessage->setText("22");
  W->rdgQosPub->SetItemIndex(2);
  ASSERT_TRUE(W->btnPub->isEnabled());
  QTest::mouseClick(W->btnPub, Qt::LeftButton);
  ASSERT_TRUE(Watch.Finish());
  EXPECT_EQ(Watch.Output().trimmed(), "sensors/t1 22");
  ASSERT_TRUE(WaitFor([&] { return ShownTopics(*W).contains("sensors/t1=22"); }));
  EXPECT_EQ(FileBytes(W.Data.filePath("sensors-t1.csv")).count("\r\n"), 2);

  // Unsubscribe the filter: later messages no longer arrive.
  const QRect Filter = W->lbxTopic->visualRect(W->lbxTopic->model()->index(0, 0));
  QTest::mouseClick(W->lbxTopic->viewport(), Qt::LeftButton, {}, Filter.center());
  ASSERT_TRUE(W->btnUnsub->isEnabled());
  QTest::mouseClick(W->btnUnsub, Qt::LeftButton);
  EXPECT_EQ(ShownTopics(*W), QStringList("sensors/t1=22"));
  ASSERT_TRUE(WaitFor([&] { return BrokerLog(Broker).contains("Received UNSUBSCRIBE"); }));
  ASSERT_TRUE(WaitFor([&] { return AcknowledgedSubscriptions(*W) == 2; }));
  Publish(Broker, "sensors/t2", "x");
  RunLoop(500);
  EXPECT_EQ(ShownTopics(*W), QStringList("sensors/t1=22"));
}

// The window keeps a bounded receive limit where vyr-cli takes what MQTT
// allows: a message over it, which mosquitto (no max_packet_size) sends at
// 3.1, is passed over with a log line naming the topic, the size and the
// limit, and the next message still arrives.
TEST(WindowBroker, MessageOverTheReceiveLimitIsLoggedAndPassedOver)
{
  TestBroker Broker;
  TTestWindow W;
  Connect(*W, Broker.Port(), false);
  ASSERT_TRUE(WaitFor([&] { return Online(*W); }, 20000));
  W->edtTopic->setText("big/#");
  QTest::mouseClick(W->btnSubs, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return AcknowledgedSubscriptions(*W) == 1; }));

  const int Limit = TMQTTParser().MaxRxLength;
  const QByteArray Payload(17 * 1024 * 1024, 'x');
  QTemporaryDir Dir;
  QFile File(Dir.filePath("payload"));
  ASSERT_TRUE(File.open(QIODevice::WriteOnly) && File.write(Payload) == Payload.size());
  File.close();
  TTool Big("mosquitto_pub", {"-h", "127.0.0.1", "-p", QString::number(Broker.Port()), "-t", "big/one", "-f",
                              File.fileName()});
  ASSERT_TRUE(Big.Finish(60000));
  Publish(Broker, "big/two", "after");
  ASSERT_TRUE(WaitFor([&] { return ShownTopics(*W).contains("big/two=after"); }, 60000));
  // The body: the topic with its length, then the payload.
  const qsizetype Body = 2 + QByteArray("big/one").size() + Payload.size();
  EXPECT_TRUE(LogHas(*W, QStringLiteral("Status: Message 0 on big/one skipped: %1 bytes is above the limit of %2 bytes.")
                             .arg(Body)
                             .arg(Limit)))
      << LogLines(*W).join('\n').toStdString();
  EXPECT_EQ(ShownTopics(*W), QStringList({"big/#=[subscribed]", "big/two=after"}));
}

TEST(WindowBroker, ConnectWhileOnlineEndsTheOldSessionGracefully)
{
  TestBroker Broker;
  TTestWindow W;
  Connect(*W, Broker.Port(), false);
  ASSERT_TRUE(WaitFor([&] { return Online(*W); }, 20000));
  W->UpdateTopic("old", QString("1"));
  // Editing a box while online enables Connect again.
  const QString Port = W->edtPort->text();
  W->edtPort->clear();
  W->edtPort->setText(Port);
  ASSERT_TRUE(W->btnConn->isEnabled());
  QTest::mouseClick(W->btnConn, Qt::LeftButton);
  EXPECT_EQ(ShownTopics(*W), QStringList()) << "Connect empties the topic list";
  ASSERT_TRUE(WaitFor([&] { return LogCount(*W, "Client online") == 2; }, 20000));
  EXPECT_EQ(LogCount(*W, "Client offline"), 1);
  EXPECT_TRUE(BrokerLog(Broker).contains("Received DISCONNECT from " + W->edtClientID->text()));
  EXPECT_EQ(Retained(Broker, PresenceTopic(*W)), "1");
}

// The presence topic never lies, at every level: "1" only ever stands on the
// topic the will covers, an old topic gets "0" before a new one gets "1", and
// whatever ends the session leaves "0" on every topic that held "1".
TEST(WindowBroker, PresenceTopicNeverLies)
{
  enum TEnd { EndLost, EndInactive, EndClose };
  struct TCase {
    const char *Name;
    // Run while online as Vyr-<n>0, with the Client ID box now reading Vyr-<n>1.
    std::function<void(TfrmMain &)> Steps;
    const char *HoldsOne; // the topic holding "1" afterwards, or none
    TEnd End;
  };
  auto Click = [](QPushButton *B) { QTest::mouseClick(B, Qt::LeftButton); };
  const TCase Cases[] = {
      {"Connect while online",
       [&](TfrmMain &W) {
         Click(W.btnConn);
         ASSERT_TRUE(WaitFor([&] { return LogCount(W, "Client online") == 2; }, 20000));
       },
       "1", EndLost},
      {"Active after Inactive",
       [&](TfrmMain &W) {
         Click(W.btnInac);
         ASSERT_TRUE(WaitFor([&] { return !Online(W); }));
         Click(W.btnAct);
         ASSERT_TRUE(WaitFor([&] { return Online(W); }, 20000));
       },
       "0", EndLost},
      {"Inactive", [&](TfrmMain &W) { Click(W.btnInac); }, nullptr, EndInactive},
      {"closing the window", [&](TfrmMain &) {}, "0", EndClose},
  };
  int Run = 0;
  for (const TLevel &Level : Levels) {
    for (const TCase &C : Cases) {
      SCOPED_TRACE(Level.Option);
      SCOPED_TRACE(C.Name);
      TestBroker Broker;
      TErrorBoxes Boxes;
      TTestWindow W;
      ASSERT_NO_FATAL_FAILURE(UseLevel(*W, Level));
      const QString Id = QString("Vyr-%1").arg(++Run);
      const std::string Topics[] = {"Vyr/" + Id.toStdString() + "0/status", "Vyr/" + Id.toStdString() + "1/status"};
      W->edtClientID->setText(Id + "0");
      Connect(*W, Broker.Port(), false);
      ASSERT_TRUE(WaitFor([&] { return Online(*W); }, 20000));
      EXPECT_TRUE(ConnectedAtLevel(Broker, Id + "0", Level)) << BrokerLog(Broker).toStdString();
      W->edtClientID->setText(Id + "1");
      C.Steps(*W);

      const std::string HoldsOne = C.HoldsOne ? Topics[QString(C.HoldsOne).toInt()] : std::string();
      for (const std::string &Topic : Topics) {
        if (Topic == HoldsOne) {
          EXPECT_EQ(Retained(Broker, Topic), "1") << Topic;
        } else {
          EXPECT_NE(Retained(Broker, Topic, 2000), "1") << Topic;
        }
      }
      if (C.HoldsOne && QString(C.HoldsOne) == "1") {
        // The old topic got its "0" before the new one got "1".
        const QString Log = BrokerLog(Broker);
        auto Publication = [&](int Session) {
          return QString("Received PUBLISH from %1%2 (d0, q0, r1, m0, '%3'")
              .arg(Id)
              .arg(Session)
              .arg(QString::fromStdString(Topics[Session]));
        };
        const qsizetype Zero = Log.lastIndexOf(Publication(0));
        const qsizetype One = Log.indexOf(Publication(1));
        EXPECT_TRUE(Zero >= 0 && One > Zero) << Log.toStdString();
        EXPECT_EQ(Retained(Broker, Topics[0]), "0");
      }

      // The session ends without DISCONNECT (the broker sends the will), by
      // Inactive, or by closing: no topic is left holding "1".
      switch (C.End) {
      case EndLost:
        W->mqt->Link->Abort();
        W->mqt->Activate(false);
        break;
      case EndInactive:
        break;
      case EndClose:
        W->close();
        break;
      }
      if (!HoldsOne.empty()) {
        EXPECT_TRUE(WaitFor([&] { return Retained(Broker, HoldsOne, 2000) == "0"; }, 20000)) << HoldsOne;
      }
      for (const std::string &Topic : Topics)
        EXPECT_NE(Retained(Broker, Topic, 2000), "1") << Topic;
      EXPECT_TRUE(Boxes.Texts.isEmpty()) << Boxes.Texts.join(" | ").toStdString();
    }
  }
}

// A broker that takes only the users of its password file refuses a wrong
// password in its CONNACK; the log says so in the words of the level the
// window speaks (at 5 the reason code's name), and the window stays offline,
// without trying again, ready for another Connect, which with the right
// password is accepted.
TEST(WindowBroker, RefusedConnectionSaysWhyAtEveryLevel)
{
  const QTemporaryDir Dir;
  const std::string Passwords = Dir.path().toStdString() + "/passwords";
  ASSERT_EQ(RunShell("touch '" + Passwords + "' && mosquitto_passwd -b '" + Passwords + "' alice right"), 0);
  TestBroker Broker({.ExtraConfig = "allow_anonymous false\npassword_file " + Passwords + "\n"});
  // The refusing CONNACK's code at each level, and the window's lines for the
  // CONNACKs, refused and accepted.
  const struct {
    int Code;
    const char *Refused, *Accepted;
  } Said[] = {{5, "Status: Connection NOT AUTHORISED", "Status: Connection ACCEPTED"},
              {5, "Status: Connection NOT AUTHORIZED", "Status: Connection ACCEPTED"},
              {135, "Status: Connection Not authorized", "Status: Connection Success"}};
  static_assert(std::size(Said) == std::size(Levels));
  for (std::size_t I = 0; I < std::size(Levels); ++I) {
    const TLevel &Level = Levels[I];
    const QString Refused = Said[I].Refused, Accepted = Said[I].Accepted;
    const QString Refusal = QStringLiteral("Sending CONNACK to 127.0.0.1 (0, %1)\n").arg(Said[I].Code);
    const qsizetype RefusalsBefore = BrokerLog(Broker).count(Refusal);
    SCOPED_TRACE(Level.Option);
    TErrorBoxes Boxes;
    TTestWindow W;
    ASSERT_NO_FATAL_FAILURE(UseLevel(*W, Level));
    W->edtUser->setText("alice");
    W->edtPW->setText("wrong");
    const QString Id = W->edtClientID->text();
    Connect(*W, Broker.Port(), false);
    ASSERT_TRUE(WaitFor([&] { return LogHas(*W, "Status: Connection "); }, 20000))
        << LogLines(*W).join('\n').toStdString();
    RunLoop(500);
    EXPECT_EQ(LogCount(*W, Refused), 1) << LogLines(*W).join('\n').toStdString();
    EXPECT_FALSE(LogHas(*W, "Client online"));
    EXPECT_FALSE(Online(*W));
    EXPECT_FALSE(W->mqt->Enabled()) << "a refused client does not try again by itself";
    EXPECT_TRUE(W->btnConn->isEnabled());
    EXPECT_EQ(BrokerLog(Broker).count(Refusal), RefusalsBefore + 1) << BrokerLog(Broker).toStdString();

    W->edtPW->setText("right");
    QTest::mouseClick(W->btnConn, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return Online(*W); }, 20000)) << LogLines(*W).join('\n').toStdString();
    EXPECT_EQ(LogCount(*W, Accepted), 1) << LogLines(*W).join('\n').toStdString();
    EXPECT_EQ(LogCount(*W, Refused), 1);
    EXPECT_TRUE(ConnectedAtLevel(Broker, Id, Level)) << BrokerLog(Broker).toStdString();
    EXPECT_TRUE(Boxes.Texts.isEmpty()) << Boxes.Texts.join(" | ").toStdString();
  }
}

// Input the broker would answer by dropping the connection is refused in the
// window with an error box saying what is wrong; nothing is sent, the
// connection stays and the list shows no "[subscribed]" line for it.
TEST(WindowBroker, BadInputIsRefusedAndTheConnectionKept)
{
  TestBroker Broker;
  TErrorBoxes Boxes;
  TTestWindow W;
  Connect(*W, Broker.Port(), false);
  ASSERT_TRUE(WaitFor([&] { return Online(*W); }, 20000));
  // 30,000 characters (a line edit holds at most 32,767) of three bytes each.
  const QString Long(30000, QChar(0x20AC));
  struct TCase {
    const char *Name;
    std::function<void(TfrmMain &)> Act;
    QString Box; // the start of the error box's text
  };
  auto SubscribeTo = [](const QString &Filter) {
    return [Filter](TfrmMain &W) {
      W.edtTopic->setText(Filter);
      // As a click: what the handler throws is shown in an error box.
      TApplication::Guarded([&] { W.btnSubsClick(W.btnSubs); });
    };
  };
  auto ConnectWith = [](QLineEdit *TfrmMain::*Box, const QString &Text) {
    return [Box, Text](TfrmMain &W) {
      const QString Before = (W.*Box)->text();
      (W.*Box)->setText(Text);
      TApplication::Guarded([&] { W.btnConnClick(W.btnConn); });
      (W.*Box)->setText(Before);
    };
  };
  const TCase Cases[] = {
      {"'#' inside a filter", SubscribeTo("a/#/b"), "Not subscribed: Topic filter has '#' at byte 2"},
      {"'+' inside a level", SubscribeTo("a+/b"), "Not subscribed: Topic filter has '+' at byte 1"},
      {"empty filter", SubscribeTo(""), "Not subscribed: Topic filter is empty"},
      {"filter over 65,535 bytes", SubscribeTo(Long), "Not subscribed: Topic filter is 90000 bytes long"},
      {"publishing to a wildcard line",
       [](TfrmMain &W) {
         W.UpdateTopic("s/+", QString("[subscribed]"));
         W.lbxTopic->setCurrentIndex(W.lbxTopic->model()->index(0, 0));
         W.edtMessage->setText("on");
         QTest::mouseClick(W.btnPub, Qt::LeftButton);
         W.UpdateTopic("s/+", std::nullopt);
       },
       "Not published: Topic contains the wildcard '+'"},
      {"client ID over 65,535 bytes", ConnectWith(&TfrmMain::edtClientID, Long),
       "Not connected: Client ID is 90000 bytes long"},
      {"user over 65,535 bytes", ConnectWith(&TfrmMain::edtUser, Long), "Not connected: User is 90000 bytes long"},
      {"password over 65,535 bytes", ConnectWith(&TfrmMain::edtPW, Long),
       "Not connected: Password is 90000 bytes long"},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    Boxes.Texts.clear();
    C.Act(*W);
    ASSERT_EQ(Boxes.Texts.size(), 1);
    EXPECT_TRUE(Boxes.Texts[0].startsWith(C.Box)) << Boxes.Texts[0].toStdString();
    EXPECT_FALSE(ShownTopics(*W).join("\n").contains("[subscribed]"));
  }
  // Still the first session: the broker closed nothing and got no bad packet.
  RunLoop(500);
  EXPECT_TRUE(Online(*W));
  EXPECT_EQ(LogCount(*W, "Client online"), 1);
  EXPECT_EQ(LogCount(*W, "Client offline"), 0);
  EXPECT_FALSE(BrokerLog(Broker).contains("Received SUBSCRIBE"));
  EXPECT_EQ(BrokerLog(Broker).count("Received PUBLISH"), 1) << "only the presence value";
}

// The filters the list shows as subscribed are subscribed again after every
// accepted CONNACK: after the broker lost them, and for one recorded while the
// link was down; a Connect, which empties the list, starts with none.
TEST(WindowBroker, SubscriptionsFollowTheListAcrossReconnections)
{
  TestBroker Broker;
  TErrorBoxes Boxes;
  TTestWindow W;
  Connect(*W, Broker.Port(), false);
  ASSERT_TRUE(WaitFor([&] { return Online(*W); }, 20000));
  W->edtTopic->setText("kept/#");
  W->rdgQosSub->SetItemIndex(1);
  QTest::mouseClick(W->btnSubs, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return AcknowledgedSubscriptions(*W) == 1; }));

  // The broker goes away and forgets everything (clean session, no persistence).
  Broker.Stop();
  ASSERT_TRUE(WaitFor([&] { return !Online(*W); }));
  // Recorded while the link is down (the handler runs as a click would).
  W->edtTopic->setText("late/+");
  W->btnSubsClick(W->btnSubs);
  const qsizetype Before = BrokerLog(Broker).size();
  Broker.Start();
  ASSERT_TRUE(WaitFor([&] { return LogCount(*W, "Client online") == 2; }, 30000));
  ASSERT_TRUE(WaitFor([&] { return BrokerLog(Broker).mid(Before).count("Sending SUBACK") >= 2; }));
  const QString Log = BrokerLog(Broker).mid(Before);
  EXPECT_TRUE(Log.contains("kept/# (QoS 1)")) << Log.toStdString();
  EXPECT_TRUE(Log.contains("late/+ (QoS 1)")) << Log.toStdString();
  Publish(Broker, "kept/a", "1");
  Publish(Broker, "late/b", "2");
  EXPECT_TRUE(WaitFor([&] { return ShownTopics(*W).contains("kept/a=1") && ShownTopics(*W).contains("late/b=2"); }))
      << ShownTopics(*W).join(" | ").toStdString();

  // Connect empties the list: the old filters are not subscribed again.
  const int Subscribes = BrokerLog(Broker).count("Received SUBSCRIBE");
  W->btnConnClick(W->btnConn);
  ASSERT_TRUE(WaitFor([&] { return LogCount(*W, "Client online") == 3; }, 30000));
  RunLoop(500);
  EXPECT_EQ(BrokerLog(Broker).count("Received SUBSCRIBE"), Subscribes);
  EXPECT_TRUE(Boxes.Texts.isEmpty()) << Boxes.Texts.join(" | ").toStdString();
}

// Start options fill the boxes and the client's settings; Connect then reaches
// a TLS listener with a private CA, by name, at 3.1.1, and the status box and
// the log say the broker was verified and for which name.
TEST(WindowBroker, StartOptionsReachTheBoxesAndTheConnection)
{
  const QTemporaryDir Pki;
  TestAuthority Ca(Pki.path().toStdString());
  TestBroker Broker({.Tls = true, .TlsCert = Ca.Issue({"server", "vyr broker", {"localhost"}, {"127.0.0.1"}})});
  const TStartOptions Options = ParseStartOptions(
      {"--broker", "localhost", "--port", QString::number(Broker.TlsPort()), "--ssl", "yes", "--user", "someone",
       "--client-id", "vyr-start", "--protocol", "3.1.1", "--cafile", QString::fromStdString(Ca.CertFile())});
  ASSERT_EQ(Options.Error.toStdString(), "");
  TErrorBoxes Boxes;
  TTestWindow W;
  ASSERT_EQ(ApplyStartOptions(*W, Options).toStdString(), "");
  EXPECT_EQ(W->edtBroker->text(), "localhost");
  EXPECT_EQ(W->edtPort->text(), QString::number(Broker.TlsPort()));
  EXPECT_EQ(W->edtUser->text(), "someone");
  EXPECT_EQ(W->edtClientID->text(), "vyr-start");
  EXPECT_EQ(W->rdgSSL->ItemIndex(), 0);
  W->show();
  QTest::mouseClick(W->btnConn, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return Online(*W); }, 20000)) << W->memLog->Text().toStdString();
  EXPECT_EQ(W->sttConnection->text(), "Verified: localhost");
  EXPECT_EQ(W->sttConnection->toolTip(),
            "Encrypted; the broker's certificate was verified for localhost against the CA given");
  EXPECT_TRUE(LogHas(*W, "Broker certificate verified for localhost"));
  EXPECT_TRUE(LogHas(*W, "Status: No session present."));
  QFile Log(QString::fromStdString(Broker.LogFile()));
  ASSERT_TRUE(Log.open(QIODevice::ReadOnly));
  EXPECT_TRUE(Log.readAll().contains(" as vyr-start (p2,")) << "3.1.1 reaches the broker";
  EXPECT_TRUE(Boxes.Texts.isEmpty()) << Boxes.Texts.join(" | ").toStdString();
}

// Without a CA nothing is verified, as before; with one the broker's name must match.
TEST(WindowBroker, StartOptionsWithACaRefuseAWrongName)
{
  const QTemporaryDir Pki;
  TestAuthority Ca(Pki.path().toStdString());
  TestBroker Broker({.Tls = true, .TlsCert = Ca.Issue({"server", "vyr broker", {"localhost"}, {}})});
  TErrorBoxes Boxes;
  TTestWindow W;
  ASSERT_EQ(ApplyStartOptions(*W, ParseStartOptions({"--cafile", QString::fromStdString(Ca.CertFile())})).toStdString(),
            "");
  Connect(*W, Broker.TlsPort(), true); // by 127.0.0.1, which the certificate does not name
  ASSERT_TRUE(WaitFor(
      [&] {
        return LogHas(*W, "Status: Connect failed: TLS: the broker's certificate is not valid for '127.0.0.1'");
      },
      20000))
      << W->memLog->Text().toStdString();
  EXPECT_FALSE(Online(*W));
  // The hint names what the window offers, not a choice it lacks.
  EXPECT_TRUE(LogHas(*W, "Status: Connect failed: TLS: the broker's certificate is not valid for '127.0.0.1': connect "
                         "with a name the certificate lists, or start the window without --cafile to connect unverified"))
      << W->memLog->Text().toStdString();
  EXPECT_FALSE(W->memLog->Text().contains("insecure"));
}

// A URL in the Broker box chooses MQTT over WebSocket (wss: inside TLS); the
// status box names the path, and the window's own presence message comes
// back through a subscription over it.
TEST(WindowBroker, BrokerUrlConnectsOverWebSocket)
{
  QTemporaryDir Dir;
  const TestCertificate Cert = MakeSelfSignedCertificate(Dir.path().toStdString());
  for (const QString Scheme : {"ws", "wss"}) {
    SCOPED_TRACE(Scheme.toStdString());
    AedesBroker Broker = Scheme == "ws" ? AedesBroker("ws") : AedesBroker("wss", Cert.CertFile, Cert.KeyFile);
    TErrorBoxes Boxes;
    TTestWindow W;
    W->show();
    W->edtBroker->setText(Scheme + "://127.0.0.1:" + QString::number(Broker.Port()) + "/mqtt");
    W->edtPort->setText("1");  // the URL's port stands for the box
    QTest::mouseClick(W->btnConn, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return Online(*W); }, 20000)) << W->memLog->Text().toStdString();
    const QString Path = Scheme == "ws" ? "WebSocket" : "WebSocket over TLS";
    EXPECT_EQ(W->sttConnection->text(), Path);
    EXPECT_TRUE(LogHas(*W, "Connection path: " + Path));
    EXPECT_TRUE(LogHas(*W, "Status: Connecting to 127.0.0.1 on Port " + QString::number(Broker.Port()) + " (" + Path));
    W->edtTopic->setText("Vyr/#");
    QTest::mouseClick(W->btnSubs, Qt::LeftButton);
    const QString Presence = QString::fromStdString(PresenceTopic(*W)) + "=1";
    ASSERT_TRUE(WaitFor([&] { return ShownTopics(*W).contains(Presence); })) << ShownTopics(*W).join(" ").toStdString();
    EXPECT_TRUE(Boxes.Texts.isEmpty()) << Boxes.Texts.join(" | ").toStdString();
  }
}

TEST(WindowBroker, WrongBrokerUrlIsRefused)
{
  TErrorBoxes Boxes;
  TTestWindow W;
  W->show();
  W->edtBroker->setText("http://127.0.0.1/");
  QTest::mouseClick(W->btnConn, Qt::LeftButton);
  ASSERT_EQ(Boxes.Texts.size(), 1);
  EXPECT_TRUE(Boxes.Texts[0].contains("the URL must start with mqtt://, mqtts://, ws:// or wss://, not http://"))
      << Boxes.Texts[0].toStdString();
  EXPECT_FALSE(Online(*W));
}

// --proxy through real proxies on each path: the window connects, its
// presence message comes back through a subscription, and the status box and
// the log name the path with "via proxy". A proxy that refuses is the reason
// the log gives.
TEST(WindowBroker, ProxyOnEveryPath)
{
  QTemporaryDir Dir;
  const std::string DirPath = Dir.path().toStdString();
  const TestCertificate Cert = MakeSelfSignedCertificate(DirPath);
  TestBroker Mosquitto({.Tls = true});
  AedesBroker Ws("ws");
  AedesBroker Wss("wss", Cert.CertFile, Cert.KeyFile);
  const struct Case {
    const char *Kind;
    std::string Proxy; // PORT stands for the proxy's port
    QString Broker;
    int Port;
    bool Tls;
    QString Path;
  } Cases[] = {
      {"tinyproxy", "http://127.0.0.1:PORT", "127.0.0.1", Mosquitto.Port(), false, "TCP via proxy"},
      {"microsocks-auth", "socks5h://al:pw@localhost:PORT", "localhost", Mosquitto.TlsPort(), true, "TLS via proxy"},
      {"tinyproxy-auth", "http://bob:secret@127.0.0.1:PORT", "ws://127.0.0.1:" + QString::number(Ws.Port()) + "/mqtt",
       1, false, "WebSocket via proxy"},
      {"microsocks", "socks5://127.0.0.1:PORT", "wss://localhost:" + QString::number(Wss.Port()) + "/mqtt", 1, false,
       "WebSocket over TLS via proxy"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Path.toStdString());
    ProxyServer Proxy(DirPath, C.Kind);
    TErrorBoxes Boxes;
    TTestWindow W;
    ASSERT_EQ(ApplyStartOptions(*W, ParseStartOptions({"--proxy", QString::fromStdString(Proxy.Url(C.Proxy))}))
                  .toStdString(),
              "");
    W->show();
    W->edtBroker->setText(C.Broker);
    W->edtPort->setText(QString::number(C.Port));
    W->rdgSSL->SetItemIndex(C.Tls ? 0 : 1);
    QTest::mouseClick(W->btnConn, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return Online(*W); }, 20000)) << W->memLog->Text().toStdString();
    EXPECT_EQ(W->sttConnection->text(), C.Path);
    EXPECT_TRUE(LogHas(*W, "Connection path: " + C.Path)) << W->memLog->Text().toStdString();
    EXPECT_TRUE(W->memLog->Text().contains("(" + C.Path + ")\n")) << W->memLog->Text().toStdString();
    W->edtTopic->setText("Vyr/#");
    QTest::mouseClick(W->btnSubs, Qt::LeftButton);
    const QString Presence = QString::fromStdString(PresenceTopic(*W)) + "=1";
    ASSERT_TRUE(WaitFor([&] { return ShownTopics(*W).contains(Presence); })) << ShownTopics(*W).join(" ").toStdString();
    EXPECT_TRUE(Boxes.Texts.isEmpty()) << Boxes.Texts.join(" | ").toStdString();
  }

  ProxyServer Guarded(DirPath, "tinyproxy-auth");
  TTestWindow W;
  ApplyStartOptions(*W, ParseStartOptions({"--proxy", QString::fromStdString(Guarded.Url("http://127.0.0.1:PORT"))}));
  Connect(*W, Mosquitto.Port(), false);
  EXPECT_TRUE(WaitFor(
      [&] {
        return LogHas(*W, "Status: Connect failed: proxy: the proxy refused the tunnel: HTTP/1.0 407 Proxy "
                          "Authentication Required");
      },
      20000))
      << W->memLog->Text().toStdString();
  EXPECT_FALSE(Online(*W));
}

// --unix: the broker's Unix domain socket in place of the Port box, which
// names no listener here.
TEST(WindowBroker, UnixSocket)
{
  QTemporaryDir Dir;
  const QString Socket = Dir.path() + "/mqtt.sock";
  TestBroker Broker({.ExtraConfig = "listener 0 " + Socket.toStdString() + "\n"});
  TTestWindow W;
  ASSERT_EQ(ApplyStartOptions(*W, ParseStartOptions({"--unix", Socket})).toStdString(), "");
  Connect(*W, FreeLoopbackPort(), false);
  ASSERT_TRUE(WaitFor([&] { return Online(*W); }, 20000)) << W->memLog->Text().toStdString();
  EXPECT_EQ(Retained(Broker, PresenceTopic(*W)), "1");
}

// --alpn: the names offered, in order, to a TLS server that records them, and
// its choice in the log.
TEST(WindowBroker, AlpnNamesOffered)
{
  QTemporaryDir Dir;
  const TestCertificate Cert = MakeSelfSignedCertificate(Dir.path().toStdString());
  const int Port = FreeLoopbackPort();
  TTool Server("openssl", {"s_server", "-accept", "127.0.0.1:" + QString::number(Port), "-cert",
                           QString::fromStdString(Cert.CertFile), "-key", QString::fromStdString(Cert.KeyFile),
                           "-alpn", "mqtt"});
  QString Out;
  ASSERT_TRUE(WaitFor(
      [&] {
        Out += Server.Output();
        return Out.contains("ACCEPT\n");
      },
      10000));
  TTestWindow W;
  ASSERT_EQ(ApplyStartOptions(*W, ParseStartOptions({"--alpn", "x-first", "--alpn", "mqtt"})).toStdString(), "");
  Connect(*W, Port, true);
  EXPECT_TRUE(WaitFor(
      [&] {
        Out += Server.Output();
        return Out.contains("ALPN protocols advertised by the client: x-first, mqtt\n");
      },
      20000))
      << Out.toStdString();
  EXPECT_TRUE(WaitFor([&] { return LogHas(*W, "Status: TLS: ALPN protocol mqtt"); }, 20000))
      << W->memLog->Text().toStdString();
}
