// An extension library for the host's own tests: it prints every call the
// host makes, with what the callback yields at that moment, as lines
// "ext: ..." on standard output, and answers the message events as
// $CVREC_ANSWERS says ("OnSubmit=S_OK,OnWrite=E_FAIL"; S_FALSE otherwise).
// Its one property page is offered for folders in the property-sheet context.
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/com/exchext.h"
#include "platform/mapi/mapi.h"

#define CVREC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<int> live_objects{0};

void Line(const std::string& s) { std::cout << "ext: " << s << std::endl; }

HRESULT Answer(const std::string& method) {
  const char* env = std::getenv("CVREC_ANSWERS");
  std::string answers = env ? std::string(",") + env + "," : "";
  auto at = answers.find("," + method + "=");
  if (at == std::string::npos) return S_FALSE;
  std::string value = answers.substr(at + method.size() + 2);
  value = value.substr(0, value.find(','));
  if (value == "S_OK") return S_OK;
  if (value == "E_FAIL") return E_FAIL;
  return S_FALSE;
}

// The 8-bit string property of an object, quoted; "-" when missing.
std::string Quoted(IMAPIProp* object, ULONG tag) {
  if (!object) return "-";
  SizedSPropTagArray(1, tags) = {1, {tag}};
  ULONG n = 0;
  LPSPropValue values = nullptr;
  std::string out = "-";
  if (SUCCEEDED(object->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, &values)) && n == 1 &&
      PROP_TYPE(values[0].ulPropTag) == PT_STRING8)
    out = std::string("\"") + values[0].Value.lpszA + "\"";
  MAPIFreeBuffer(values);
  return out;
}

// What the callback yields: window, session, store and the object's name.
std::string Context(IExchExtCallback* cb) {
  HWND window = 0;
  IMAPISession* session = nullptr;
  IMsgStore* store = nullptr;
  IMAPIProp* object = nullptr;
  bool has_window = SUCCEEDED(cb->GetWindow(&window)) && window != 0;
  bool has_session = SUCCEEDED(cb->GetSession(&session, nullptr)) && session;
  cb->GetObject(&store, &object);
  std::string out = std::string("window=") + (has_window ? "yes" : "no") + " session=" +
                    (has_session ? "yes" : "no") + " store=" + (store ? "yes" : "no") + " object=" +
                    Quoted(object, PR_DISPLAY_NAME) + "/" + Quoted(object, PR_SUBJECT);
  if (session) session->Release();
  if (store) store->Release();
  if (object) object->Release();
  return out;
}

intptr_t PageProc(HWND, UINT msg, WPARAM, LPARAM lParam) {
  if (msg == WM_INITDIALOG) {
    Line("page created");
    return 1;
  }
  if (msg == WM_NOTIFY) {
    auto* n = reinterpret_cast<PSHNOTIFY*>(lParam);
    Line("page notified code=" + std::to_string(n->hdr.code));
    n->lResult = PSNRET_NOERROR;
  }
  if (msg == WM_DESTROY) Line("page destroyed");
  return 0;
}

class RecordingExtension final : public IExchExt,
                                 public IExchExtUserEvents,
                                 public IExchExtMessageEvents,
                                 public IExchExtPropertySheets {
 public:
  RecordingExtension() { ++live_objects; }
  ~RecordingExtension() {
    --live_objects;
    Line("released");
  }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    return QueryInterfaceFromTable(riid, ppv,
                                   {{IID_IExchExt, static_cast<IExchExt*>(this)},
                                    {IID_IExchExtUserEvents, static_cast<IExchExtUserEvents*>(this)},
                                    {IID_IExchExtMessageEvents, static_cast<IExchExtMessageEvents*>(this)},
                                    {IID_IExchExtPropertySheets, static_cast<IExchExtPropertySheets*>(this)}});
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT Install(IExchExtCallback* cb, ULONG context, ULONG) override {
    context_ = context;
    Line("Install context=" + std::to_string(context) + " " + Context(cb));
    return S_OK;
  }

  void OnSelectionChange(IExchExtCallback* cb) override {
    ULONG count = 0;
    cb->GetSelectionCount(&count);
    std::string line = "OnSelectionChange items=" + std::to_string(count);
    for (ULONG i = 0; i < count; ++i) {
      ULONG cb_eid = 0, flags = 0;
      void* eid = nullptr;
      char cls[64] = "", subject[64] = "";
      if (FAILED(cb->GetSelectionItem(i, &cb_eid, &eid, &flags, cls, sizeof cls, subject, sizeof subject, 0))) {
        line += " (failed)";
        continue;
      }
      line += std::string(" ") + cls + " \"" + subject + "\" eid=" + std::to_string(cb_eid);
      MAPIFreeBuffer(eid);
    }
    Line(line);
  }
  void OnObjectChange(IExchExtCallback* cb) override { Line("OnObjectChange " + Context(cb)); }

  HRESULT OnRead(IExchExtCallback*) override { return Event("OnRead"); }
  HRESULT OnReadComplete(IExchExtCallback*, ULONG flags) override { return Event("OnReadComplete", flags); }
  HRESULT OnWrite(IExchExtCallback*) override { return Event("OnWrite"); }
  HRESULT OnWriteComplete(IExchExtCallback*, ULONG flags) override { return Event("OnWriteComplete", flags); }
  HRESULT OnCheckNames(IExchExtCallback*) override { return Event("OnCheckNames"); }
  HRESULT OnCheckNamesComplete(IExchExtCallback*, ULONG flags) override {
    return Event("OnCheckNamesComplete", flags);
  }
  HRESULT OnSubmit(IExchExtCallback*) override { return Event("OnSubmit"); }
  void OnSubmitComplete(IExchExtCallback*, ULONG flags) override { Event("OnSubmitComplete", flags); }

  ULONG GetMaxPageCount(ULONG flags) override {
    return context_ == EECONTEXT_PROPERTYSHEETS && flags == EEPS_FOLDER ? 1 : 0;
  }
  HRESULT GetPages(IExchExtCallback* cb, ULONG flags, PROPSHEETPAGE* pages, ULONG* count) override {
    *count = 0;
    if (GetMaxPageCount(flags) == 0) return S_FALSE;
    Line("GetPages " + Context(cb));
    pages[0] = PROPSHEETPAGE{};
    pages[0].pszTitle = "Recorded";
    pages[0].pfnDlgProc = PageProc;
    *count = 1;
    return S_OK;
  }
  void FreePages(PROPSHEETPAGE*, ULONG, ULONG count) override { Line("FreePages " + std::to_string(count)); }

 private:
  HRESULT Event(const std::string& name, long flags = -1) {
    Line(name + (flags >= 0 ? " flags=" + std::to_string(flags) : std::string()));
    return Answer(name);
  }

  std::atomic<ULONG> refs_{1};
  ULONG context_ = 0;
};

}  // namespace

CVREC_EXPORT IExchExt* ExchEntryPoint() { return new RecordingExtension(); }

CVREC_EXPORT HRESULT DllCanUnloadNow() { return live_objects == 0 ? S_OK : S_FALSE; }
