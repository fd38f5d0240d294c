// The feed-server search. With a command connection the service scans the
// local networks and reports what it found; without one the console looks
// on this machine itself: it shows the interfaces and addresses and probes
// the two local feed ports.
//
//   getServers (offline)
//     interface box -> address box -> probe 50003 -> probe 50000 -> probe freed
//                                        |               |
//                                   WaitForProbe    WaitForProbe
//                    (passes end early: probe closed, window closing)

#include <QEventLoop>
#include <QTimer>

#include <memory>
#include <string>
#include <vector>

#include "common/USock.h"
#include "common/CorvaneProtocol.h"
#include "console/Qel_CommandConsole.h"

using qel::console::LineClient;
using qel::console::TSocketState;

namespace {

// The name by which closing the window finds the probes under way.
constexpr char kProbeName[] = "ProbeSocket";

// The ports of a local feed source, probed in this order.
constexpr const char* kProbePorts[] = {"50003", "50000"};

// The machine's IPv4 addresses: those of the interfaces that are up, in the
// system's order.
QStringList LocalAddresses()
{
    QStringList addresses;
    for (const qel::NetworkInterface& item :
         qel::QueryNetworkInterfaces().value_or(std::vector<qel::NetworkInterface>{}))
        if (item.Up)
            addresses << QString("%1.%2.%3.%4")
                             .arg(item.Address[0])
                             .arg(item.Address[1])
                             .arg(item.Address[2])
                             .arg(item.Address[3]);
    return addresses;
}

}  // namespace

/*
 * Runs on a click on "Find Servers". Unless the command connection is
 * closed, the search is the service's. Otherwise the offline search runs to
 * its end inside the click while the window works on; a second click in the
 * meantime runs a whole search of its own, which ends before this one goes
 * on. A feed found on the first port does not end the search.
 */
void TfrmQelCommandConsole::getServers()
{
    if (CommandClient->State() != TSocketState::wsClosed) {
        if (!Connected())
            return;
        Send(qel::protocol::kServers);
        // The service answers only once its scan has ended, and says nothing
        // when it found nothing.
        labCommand->SetCaption("Searching for feed servers ...");
        scanTimer->start(ServiceScanMs);
        return;
    }

    std::string interfaces;
    if (!qel::ListNetworkInterfaces(interfaces))
        ShowMessage(QString::fromStdString(interfaces));
    ShowMessage(LocalAddresses().join("\r\n"));

    const auto probe = std::make_unique<LineClient>(this);
    probe->setObjectName(kProbeName);
    LineClient* sender = probe.get();
    int found = 0;
    connect(sender, &LineClient::DataAvailable, this, [this, sender, &found](const QString& line) {
        if (ProbeSocketDataAvailable(sender, line))
            ++found;
    });
    for (const char* port : kProbePorts) {
        if (closing)
            break;
        labCommand->SetCaption(QString("Searching localhost:%1 ...").arg(port));
        probe->SetAddr("localhost");
        probe->SetPort(port);
        probe->Connect();
        WaitForProbe(*probe);
        probe->Close();
    }
    if (!closing)
        labCommand->SetCaption(found > 0 ? "Input Feed Found." : "No feed found.");
}

void TfrmQelCommandConsole::ServiceScanTimedOut()
{
    labCommand->SetCaption("No feed found.");
}

/*
 * Runs for each line on a probe. Feed lines carry "$" fields; the first one
 * ends that probe. Any other line is dropped and the wait goes on.
 */
bool TfrmQelCommandConsole::ProbeSocketDataAvailable(LineClient* Sender, const QString& line)
{
    if (!line.contains('$') || line.size() < 2)
        return false;
    Sender->Close();
    ShowMessage("Input Feed Found.");
    return true;
}

/*
 * Each pass is a nested event loop, so the poll, the replies, the probe and
 * the operator's clicks go on. The pass in which the probe closes (refused,
 * feed found, peer gone) ends at once.
 */
void TfrmQelCommandConsole::WaitForProbe(const LineClient& probe)
{
    for (int pass = 0; pass < ProbePasses && probe.State() != TSocketState::wsClosed && !closing; ++pass) {
        QEventLoop loop;
        QTimer::singleShot(ProbePassMs, &loop, &QEventLoop::quit);
        connect(&probe, &LineClient::ChangeState, &loop, [&loop](TSocketState, TSocketState newState) {
            if (newState == TSocketState::wsClosed)
                loop.quit();
        });
        loop.exec();
    }
}

/*
 * Runs when the window is asked to close. Closing each probe ends the pass
 * under way, and closing keeps every search from starting another: Qt drops
 * a pending quit request whenever an event loop starts, so one more pass
 * would keep the program running after its last window has gone.
 */
void TfrmQelCommandConsole::EndFeedSearches()
{
    closing = true;
    for (LineClient* probe : findChildren<LineClient*>(kProbeName, Qt::FindDirectChildrenOnly))
        probe->Close();
}
