#include "orvex/agent/curl_exchange.h"

#include <cctype>
#include <utility>

#include "orvex/agent/tunnel_feed.h"

namespace orvex::agent {

void ReadCurlHeaderLine(std::string_view line, std::map<std::string, std::string>* fields) {
  if (line.starts_with("HTTP/")) {
    fields->clear();  // a new head (after 100 Continue)
    return;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view v = line.substr(colon + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
  if (!HopByHopField(name)) (*fields)[name] = std::string(v);
}

std::shared_ptr<CurlExchange> CurlExchange::New(std::weak_ptr<CurlLoop> loop, std::shared_ptr<ExchangeReceiver> receiver,
                                                Request req) {
  return std::shared_ptr<CurlExchange>(new CurlExchange(std::move(loop), std::move(receiver), std::move(req)));
}

namespace {
CURL* takeEasy(const LoopRef<CurlLoop>& loop) {
  auto l = loop.Lock();
  return l ? l->TakeEasy() : nullptr;
}
}  // namespace

CurlExchange::CurlExchange(std::weak_ptr<CurlLoop> loop, std::shared_ptr<ExchangeReceiver> receiver, Request req)
    : loop_(std::move(loop)), receiver_(std::move(receiver)), req_(std::move(req)), easy_(takeEasy(loop_)) {}

CurlExchange::~CurlExchange() {
  if (auto loop = loop_.Lock()) {
    loop->GiveBackEasy(easy_, reusable_);
  } else if (easy_) {
    curl_easy_cleanup(easy_);
  }
  curl_slist_free_all(headerList_);
}

bool CurlExchange::Start() {
  auto loop = loop_.Lock();
  if (easy_ == nullptr || !loop) return false;
  for (const auto& [k, v] : req_.headers) {
    if (HopByHopField(k) || !CleanFieldText(k) || !CleanFieldText(v) || k.empty()) continue;
    headerList_ = curl_slist_append(headerList_, (k + ": " + v).c_str());
  }
  headerList_ = curl_slist_append(headerList_, "Expect:");
  CURL* h = easy_;
  curl_easy_setopt(h, CURLOPT_URL, req_.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList_);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
  if (req_.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!req_.body.empty() || req_.method == "POST" || req_.method == "PUT" || req_.method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req_.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlExchange::headerCb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlExchange::writeCb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  if (req_.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 262144L);  // larger reads, fewer frames; never a wait
  loop->Add(shared_from_this());
  return true;
}

void CurlExchange::Resume() {
  if (auto loop = loop_.Lock()) loop->Resume(shared_from_this());
}

void CurlExchange::Cancel() {
  if (auto loop = loop_.Lock()) loop->Cancel(shared_from_this());
}

void CurlExchange::sendHead() {
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  headSent_ = true;
  receiver_->OnHead(static_cast<int>(status), fields_);
}

size_t CurlExchange::headerCb(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<CurlExchange*>(ud);
  const std::string_view line(p, size * n);
  ReadCurlHeaderLine(line, &x->fields_);
  if ((line == "\r\n" || line == "\n") && !x->headSent_) {
    long status = 0;
    curl_easy_getinfo(x->easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) x->sendHead();  // a 1xx head is followed by another
  }
  return size * n;
}

size_t CurlExchange::writeCb(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<CurlExchange*>(ud);
  if (x->pauseNext_) {
    // libcurl keeps these bytes and hands them over again after Resume.
    x->pauseNext_ = false;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!x->headSent_) x->sendHead();
  if (!x->receiver_->OnBody(std::string_view(p, size * n))) {
    x->refused_ = true;
    return 0;
  }
  x->pauseNext_ = x->receiver_->Full();
  return size * n;
}

void CurlExchange::Finished(CURLcode rc) {
  reusable_ = rc == CURLE_OK;
  if (rc == CURLE_OK) {
    if (!headSent_) sendHead();
    receiver_->OnEnd(ExchangeOutcome::kDone, "");
  } else if (refused_) {
    receiver_->OnEnd(ExchangeOutcome::kRefused, "");
  } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
    receiver_->OnEnd(ExchangeOutcome::kCancelled, "");
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    receiver_->OnEnd(ExchangeOutcome::kTimedOut, "");
  } else {
    receiver_->OnEnd(ExchangeOutcome::kFailed, curl_easy_strerror(rc));
  }
}

}  // namespace orvex::agent
