// "Find Servers": the service's scan while connected; otherwise the console's
// own search, whose probes use the fixed feed ports 50003 and 50000. Those
// tests run in a network namespace of their own, where the fake feeds listen
// on 127.0.0.1 and loopback is the only interface.

#include <QApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "tests/console/qt/ConsoleFixture.h"
#include "tests/support/OwnNetwork.h"

namespace qel::console::test {
namespace {

// The first two boxes of every offline search, as loopback alone gives them.
const QStringList kLists = {
    " IP=127.0.0.1, Mask=255.0.0.0, Broadcast=0.0.0.0, Interface UP, Broadcasts NOT supported, Loopback interface\r\n",
    "127.0.0.1"};
const QString kFound = "Input Feed Found.";
const QByteArray kFeedLine = "$F,1,\"Heat 1\",\"Qel Arena\"\r\n";

// A search whose probes end early ends well within this; the real waits
// would keep a probe ten seconds.
constexpr int kSoonMs = 3000;

// A feed source on 127.0.0.1 that writes its text to every probe that
// connects and notes when each came and went.
class FakeFeed : public QObject {
public:
    FakeFeed(quint16 port, QByteArray text) : text_(std::move(text))
    {
        clock_.start();
        connect(&server_, &QTcpServer::newConnection, this, &FakeFeed::OnNewConnection);
        server_.listen(QHostAddress::LocalHost, port);
    }

    bool Listening() const { return server_.isListening(); }
    int Connections() const { return static_cast<int>(came_.size()); }
    // Waits until every probe has gone.
    bool WaitAllGone()
    {
        return QTest::qWaitFor([this] { return !went_.contains(-1); }, kWaitMs);
    }
    // How long probe i stayed, in milliseconds.
    qint64 Stayed(int i) const { return went_[i] - came_[i]; }
    // When probe i went, on this feed's clock.
    qint64 Went(int i) const { return went_[i]; }

    // Runs as each probe comes, after the text has been written.
    std::function<void()> onConnect;

private:
    void OnNewConnection()
    {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            socket->setParent(this);
            const qsizetype i = came_.size();
            came_ << clock_.elapsed();
            went_ << -1;
            connect(socket, &QAbstractSocket::stateChanged, this, [this, i](QAbstractSocket::SocketState state) {
                if (state == QAbstractSocket::UnconnectedState)
                    went_[i] = clock_.elapsed();
            });
            socket->write(text_);
            if (onConnect)
                onConnect();
        }
    }

    QTcpServer server_;
    QByteArray text_;
    QElapsedTimer clock_;
    QList<qint64> came_;
    QList<qint64> went_;
};

class SearchTest : public ConsoleTest {
protected:
    // The service's scan takes 200 ms here; the console's probes the real
    // ten seconds unless a test shortens them.
    void SetUp() override
    {
        settings.search.scanProbe = std::chrono::milliseconds(0);
        settings.search.scanSweep = std::chrono::milliseconds(0);
        settings.search.scanMargin = std::chrono::milliseconds(200);
        ConsoleTest::SetUp();
    }

    // The service is not running: the window's connection attempt has failed.
    void MakeOfflineForm()
    {
        service.Stop();
        MakeForm("127.0.0.1", QString::number(FreePort()));
        ASSERT_TRUE(QTest::qWaitFor(
            [this] { return form->CommandClient->State() == TSocketState::wsClosed; }, kWaitMs));
        ShowConfiguration(false);
    }

    void ClickFindServers() { QTest::mouseClick(Find<QPushButton>(*form, "btnFindServers"), Qt::LeftButton); }

    // The search has said how it ended.
    bool Ended() const
    {
        const QString text = Find<TLabel>(*form, "labCommand")->text();
        return text == "No feed found." || text == kFound;
    }

    // Clicks "Find Servers"; true when the search ends soon.
    bool SearchEndsSoon()
    {
        ClickFindServers();
        return QTest::qWaitFor([this] { return Ended(); }, kSoonMs);
    }

    // No probe is left open.
    bool NoProbe() const { return form->ProbeSocket->State() == TSocketState::wsClosed; }
};

TEST_F(SearchTest, ConnectedAsksTheServiceOnly)
{
    WaitConnected();
    ShowConfiguration(false);

    ClickFindServers();

    EXPECT_EQ(SentLines(), QStringList({"$SERVERS"}));
    EXPECT_EQ(messages, QStringList());
    EXPECT_TRUE(NoProbe());
    // The service says nothing when it found nothing; the console does.
    EXPECT_EQ(Read(*form, "labCommand"), "Searching for feed servers ...");
    EXPECT_TRUE(QTest::qWaitFor([this] { return Read(*form, "labCommand") == "No feed found."; }, kWaitMs));
}

// The found server goes to the caption and the lists, and ends the wait:
// labCommand shows the service's lines again.
TEST_F(SearchTest, ConnectedSearchEndsWithWhatTheServiceFound)
{
    WaitConnected();
    ShowConfiguration(false);
    Deliver({"[UNKNOWN Command: $X]"});

    ClickFindServers();
    Deliver({"[UNKNOWN Command: $Y]"});
    EXPECT_EQ(Read(*form, "labCommand"), "Searching for feed servers ...");
    Deliver({"[Server[0] - 127.0.0.1:50000]"});

    EXPECT_EQ(Read(*form, "title"), "[Server[0] - 127.0.0.1:50000]");
    EXPECT_EQ(Read(*form, "cbxInputAddr:items"), "127.0.0.1");
    EXPECT_EQ(Read(*form, "labCommand"), "[UNKNOWN Command: $Y]");
    QTest::qWait(400);
    EXPECT_EQ(Read(*form, "labCommand"), "[UNKNOWN Command: $Y]");
}

// "No feed found." stays in view over the service's later lines until the
// operator acts.
TEST_F(SearchTest, NoFeedFoundStaysUntilTheOperatorActs)
{
    WaitConnected();
    ShowConfiguration(false);

    ClickFindServers();
    ASSERT_TRUE(QTest::qWaitFor([this] { return Read(*form, "labCommand") == "No feed found."; }, kWaitMs));
    Deliver({"[UNKNOWN Command: $X]"});
    EXPECT_EQ(Read(*form, "labCommand"), "No feed found.");

    QTest::mouseClick(Find<QPushButton>(*form, "btnReload"), Qt::LeftButton);
    EXPECT_EQ(Read(*form, "labCommand"), "[UNKNOWN Command: $X]");
}

TEST_F(SearchTest, WhileConnectingNeitherSendsNorSearches)
{
    WaitConnected();
    service.DropClient();
    // A host name is looked up first, so the attempt is still under way.
    MakeForm("localhost", QString::number(service.Port()));
    ASSERT_NE(form->CommandClient->State(), TSocketState::wsClosed);

    Act("btnFindServers", Gesture::Click);

    EXPECT_EQ(messages, QStringList());
    EXPECT_TRUE(NoProbe());
    WaitConnected();
    EXPECT_EQ(SentLines(), QStringList());
}

struct FeedCase {
    const char* name;
    // Port and what the feed there writes to each probe.
    QList<std::pair<quint16, QByteArray>> feeds;
    QStringList found;
};

// Names the case in test listings.
void PrintTo(const FeedCase& c, std::ostream* out)
{
    *out << c.name;
}

class FeedSearchTest : public SearchTest, public ::testing::WithParamInterface<FeedCase> {};

TEST_P(FeedSearchTest, ShowsListsThenEachFeedFoundAndEndsEarly)
{
    QEL_RUN_IN_OWN_NETWORK();
    const FeedCase& c = GetParam();
    MakeOfflineForm();
    std::vector<std::unique_ptr<FakeFeed>> feeds;
    for (const auto& [port, text] : c.feeds) {
        feeds.push_back(std::make_unique<FakeFeed>(port, text));
        ASSERT_TRUE(feeds.back()->Listening()) << port;
    }

    EXPECT_TRUE(SearchEndsSoon());

    EXPECT_EQ(messages, kLists + c.found);
    EXPECT_EQ(Read(*form, "labCommand"), c.found.isEmpty() ? "No feed found." : kFound);
    EXPECT_TRUE(NoProbe());
    for (const auto& feed : feeds) {
        EXPECT_EQ(feed->Connections(), 1);
        EXPECT_TRUE(feed->WaitAllGone());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Feeds, FeedSearchTest,
    ::testing::Values(FeedCase{"NothingListening", {}, {}},
                      FeedCase{"FeedOn50000", {{50000, kFeedLine}}, {kFound}},
                      FeedCase{"FeedOn50003", {{50003, kFeedLine}}, {kFound}},
                      FeedCase{"FeedOnBothPorts", {{50003, kFeedLine}, {50000, kFeedLine}}, {kFound, kFound}},
                      FeedCase{"SeveralFeedLinesAtOnce", {{50000, kFeedLine + kFeedLine + kFeedLine}}, {kFound}},
                      FeedCase{"FeedAfterOtherLines", {{50000, "Tivra Scoreboard\r\n\r\n$\r\n" + kFeedLine}},
                               {kFound}}),
    CaseName<FeedCase>);

TEST_F(SearchTest, ListenerWithoutFeedLinesKeepsTheProbeForTheFullWait)
{
    QEL_RUN_IN_OWN_NETWORK();
    settings.search.probeWait = std::chrono::milliseconds(250);
    MakeOfflineForm();
    // Neither is a feed line: a lone "$" is too short.
    FakeFeed listener(50000, "Tivra Scoreboard\r\n$\r\n");
    FakeFeed other(50003, "Tivra Scoreboard\r\n");
    ASSERT_TRUE(listener.Listening() && other.Listening());
    // The progress as the operator sees it while each probe waits.
    QStringList progress;
    for (FakeFeed* feed : {&other, &listener})
        feed->onConnect = [&] { progress << Find<TLabel>(*form, "labCommand")->text(); };

    EXPECT_TRUE(SearchEndsSoon());

    EXPECT_EQ(progress, QStringList({"Searching localhost:50003 ...", "Searching localhost:50000 ..."}));
    EXPECT_EQ(Read(*form, "labCommand"), "No feed found.");
    EXPECT_EQ(messages, kLists);
    ASSERT_EQ(listener.Connections(), 1);
    ASSERT_TRUE(listener.WaitAllGone());
    // Qt's coarse timers may fire a little early.
    EXPECT_GE(listener.Stayed(0), 200);
}

// A second click while the console searches starts nothing: the search
// under way goes on to its end.
TEST_F(SearchTest, SecondClickWhileSearchingStartsNothing)
{
    QEL_RUN_IN_OWN_NETWORK();
    settings.search.probeWait = std::chrono::milliseconds(250);
    MakeOfflineForm();
    FakeFeed listener(50003, "Tivra Scoreboard\r\n");
    FakeFeed feed(50000, kFeedLine);
    ASSERT_TRUE(listener.Listening() && feed.Listening());
    listener.onConnect = [&] { QTimer::singleShot(0, form.get(), [this] { ClickFindServers(); }); };

    EXPECT_TRUE(SearchEndsSoon());

    EXPECT_EQ(messages, kLists + QStringList({kFound}));
    EXPECT_EQ(feed.Connections(), 1);
    EXPECT_EQ(listener.Connections(), 1);
    EXPECT_TRUE(NoProbe());
}

struct CloseCase {
    const char* name;
    // The search runs from the program's event loop, which the close ends.
    bool fromMainLoop;
};

void PrintTo(const CloseCase& c, std::ostream* out)
{
    *out << c.name;
}

class CloseDuringSearchTest : public SearchTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseDuringSearchTest, EndsTheSearchAtOnce)
{
    QEL_RUN_IN_OWN_NETWORK();
    MakeOfflineForm();
    // The real waits: a search that went on would take ten seconds more.
    ASSERT_EQ(settings.search.probeWait, std::chrono::seconds(10));
    FakeFeed listener(50003, "Tivra Scoreboard\r\n");
    FakeFeed feed(50000, kFeedLine);
    ASSERT_TRUE(listener.Listening() && feed.Listening());
    listener.onConnect = [&] { QTimer::singleShot(0, form.get(), [this] { form->close(); }); };
    QElapsedTimer clock;
    clock.start();

    if (GetParam().fromMainLoop) {
        QTimer::singleShot(0, form.get(), [this] { ClickFindServers(); });
        QTimer watchdog;
        QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        watchdog.start(kWaitMs);
        EXPECT_EQ(QApplication::exec(), 0);
    } else {
        ClickFindServers();
        EXPECT_TRUE(QTest::qWaitFor([this] { return !form->isVisible(); }, kSoonMs));
    }

    EXPECT_LT(clock.elapsed(), kSoonMs);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(messages, kLists);
    EXPECT_EQ(listener.Connections(), 1);
    EXPECT_TRUE(listener.WaitAllGone());
    EXPECT_EQ(feed.Connections(), 0);
    EXPECT_TRUE(NoProbe());
}

INSTANTIATE_TEST_SUITE_P(Close, CloseDuringSearchTest,
                         ::testing::Values(CloseCase{"FromMainLoop", true}, CloseCase{"InsideTheTest", false}),
                         CaseName<CloseCase>);

}  // namespace
}  // namespace qel::console::test
