// Gateway through miniupnpc: SSDP search for an IGD, then its WANIPConnection
// (or WANPPPConnection) control URL for the port-mapping actions.
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cstring>

#include "p2p/upnp/core.hpp"
#include "p2p/upnp/gateway.hpp"

namespace p2p::upnp {

const char* to_string(Protocol p) { return p == Protocol::kTcp ? "TCP" : "UDP"; }

namespace {

// OnlyPermanentLeasesSupported: the gateway wants lease 0.
constexpr int kOnlyPermanentLeases = 725;

// strupnperror() gives null for a code it does not know; the text then falls back to the number,
// as in "AddPortMapping: UPnP error 899".
std::string upnp_error(const char* action, int code) {
  const char* text = strupnperror(code);
  return std::string(action) + ": " + (text ? text : "UPnP error " + std::to_string(code));
}

// Keeps the control URLs and service data of one gateway between calls. Until search() has
// succeeded, add_mapping() and delete_mapping() return "no gateway", and a failed search leaves
// nothing held. The methods share urls_ and data_ without a lock, so calls must not overlap.
class MiniupnpcGateway : public Gateway {
 public:
  explicit MiniupnpcGateway(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  ~MiniupnpcGateway() override { release(); }

  base::Result<GatewayInfo, base::Error> search() override {
    // A repeated search drops the previous gateway first, since UPNP_GetValidIGD() overwrites
    // urls_ and the strings it owned would leak.
    release();
    int error = 0;
    // One "ssdp:all" round (the per-type search waits the timeout once per type).
    UPNPDev* devices = upnpDiscoverAll(static_cast<int>(timeout_.count()), nullptr, nullptr, UPNP_LOCAL_PORT_ANY,
                                    0, 2, &error);
    if (!devices) return base::err_text("no UPnP device answered the search");
    char lan[64] = {};
    int r = UPNP_GetValidIGD(devices, &urls_, &data_, lan, sizeof lan);
    // The list can go already: urls_, data_ and lan hold their own copies of what is needed from
    // it.
    freeUPNPDevlist(devices);
    // Set for every nonzero result, before the result is judged, so that release() also frees the
    // URLs of a device that is then rejected.
    if (r != 0) have_urls_ = true;
    if (r != 1 && r != 2) {
      release();
      if (r == 0) return base::err_text("no Internet Gateway Device found");
      return base::err_text("the UPnP device found is not an Internet Gateway Device");
    }
    char external[40] = {};
    int e = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, external);
    if (e != UPNPCOMMAND_SUCCESS) {
      release();
      return base::err_text(upnp_error("GetExternalIPAddress", e));
    }
    // "Not connected" is also how a gateway whose own WAN address is private
    // answers (it then hides the address): that is a non-routable gateway,
    // which the caller tells from the address. With a public address it is
    // really offline.
    if (r == 2 && external[0] != '\0' && is_routable_ipv4(external)) {
      release();
      return base::err_text("the Internet Gateway Device reports it is not connected");
    }
    // The external address may be empty or private here and still count as success;
    // UpnpCore::on_search_result() then moves to kNonRoutable.
    return GatewayInfo{lan, external};
  }

  base::Status<base::Error> add_mapping(Protocol p, std::uint16_t external_port, const std::string& internal_client,
                                        std::uint16_t internal_port, std::chrono::seconds lease,
                                        const std::string& description) override {
    if (!have_urls_) return base::err_text("no gateway");
    auto ext = std::to_string(external_port), in = std::to_string(internal_port);
    // The SOAP arguments are text, so ports and lease are passed as decimal strings: 3600 seconds
    // becomes "3600". The named strings keep the c_str() pointers valid for both attempts.
    auto duration = std::to_string(lease.count());
    int e = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), in.c_str(),
                                internal_client.c_str(), description.c_str(), to_string(p), nullptr,
                                duration.c_str());
    // Retried once with a permanent lease. The caller sees plain success and is not told that the
    // lease differs, so it goes on renewing at its usual interval.
    if (e == kOnlyPermanentLeases)
      e = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), in.c_str(),
                              internal_client.c_str(), description.c_str(), to_string(p), nullptr, "0");
    if (e != UPNPCOMMAND_SUCCESS) return base::err_text(upnp_error("AddPortMapping", e));
    return {};
  }

  base::Status<base::Error> delete_mapping(Protocol p, std::uint16_t external_port) override {
    if (!have_urls_) return base::err_text("no gateway");
    auto ext = std::to_string(external_port);
    // Only protocol and external port identify the mapping, so these must be the values it was
    // added with.
    int e = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), to_string(p), nullptr);
    if (e != UPNPCOMMAND_SUCCESS) return base::err_text(upnp_error("DeletePortMapping", e));
    return {};
  }

 private:
  // May be called repeatedly: the flag guards against a double free, for instance when a failed
  // search is followed by the destructor. Zeroing both structs leaves no pointer to freed strings.
  void release() {
    if (have_urls_) FreeUPNPUrls(&urls_);
    have_urls_ = false;
    std::memset(&urls_, 0, sizeof urls_);
    std::memset(&data_, 0, sizeof data_);
  }

  std::chrono::milliseconds timeout_;
  UPNPUrls urls_{};
  IGDdatas data_{};
  bool have_urls_ = false;
};

}  // namespace

std::unique_ptr<Gateway> make_miniupnpc_gateway(std::chrono::milliseconds search_timeout) {
  return std::make_unique<MiniupnpcGateway>(search_timeout);
}

}  // namespace p2p::upnp
