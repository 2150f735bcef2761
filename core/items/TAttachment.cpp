#include "core/items/TAttachment.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/TMd5.h"
#include "core/Unit_debugging.h"
#include "core/mapi/Unit_Mapi.h"

namespace {

using NamedProps::kLastModTime;
using NamedProps::kMd5Sum;
constexpr const char* kObjectId = NamedProps::kAttachmentObjectId;

// The columns of the loaded rows, in this order.
enum Column : ULONG { kColFileName, kColMethod, kColSize, kColNum, kColumnCount };
SizedSPropTagArray(kColumnCount, kColumns) = {
    kColumnCount, {PR_ATTACH_LONG_FILENAME, PR_ATTACH_METHOD, PR_ATTACH_SIZE, PR_ATTACH_NUM}};
LPSPropTagArray Columns() { return reinterpret_cast<LPSPropTagArray>(&kColumns); }

// Reads through to a stream and counts the bytes it delivers, so that a short
// read is noticed instead of silently digesting less data; copies them to
// copy when given.
struct CountingReader {
  IStream* stream;
  TMemoryStream* copy = nullptr;
  uint64_t total = 0;
  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) {
    ULONG got = 0;
    const HRESULT hr = stream->Read(pv, cb, &got);
    if (FAILED(hr)) got = 0;
    got = std::min(got, cb);
    total += got;
    if (copy) copy->Write(pv, got);
    if (pcbRead) *pcbRead = got;
    return hr;
  }
};

// The digest of size bytes of the stream from its current position (copied
// to copy when given); empty when fewer bytes could be read. Lengths beyond
// 4 GiB are fed in pieces.
std::string DigestStream(IStream* stream, uint64_t size, TMemoryStream* copy) {
  // The largest multiple of the digest's 8192-byte piece that fits 32 bits.
  constexpr uint64_t kMaxPiece = std::numeric_limits<uint32_t>::max() / 8192 * 8192;
  TMd5 md5;
  CountingReader reader{stream, copy};
  for (uint64_t left = size; left > 0;) {
    const uint64_t piece = std::min(left, kMaxPiece);
    const uint64_t before = reader.total;
    md5.UpdateFromStream(&reader, static_cast<uint32_t>(piece));
    if (reader.total - before != piece) return {};
    left -= piece;
  }
  return md5.FinalHex();
}

}  // namespace

void TAttachment::Open(IMessage* message) {
  CloseAttachment();
  Ahead.clear();
  Rows.reset();
  Table.reset();
  Message = ComPtr<IMessage>::Share(message);
  if (!HasAttachments()) return;
  if (FAILED(Message->GetAttachmentTable(0, Table.put())) || !Table) return;
  if (FAILED(Table->SetColumns(Columns(), 0))) return;

  if (FAILED(restrict_attach_method(Table.get(), ATTACH_BY_VALUE))) return;
  if (FAILED(HrQueryAllRows(Table.get(), Columns(), nullptr, nullptr, 0, Rows.put()))) Rows.reset();
}

bool TAttachment::HasAttachments() {
  if (!Message) return false;
  MapiBuffer<SPropValue> value;
  return get_prop(Message.get(), PR_HASATTACH, value) && value && value->ulPropTag == PR_HASATTACH &&
         value->Value.b != 0;
}

int TAttachment::GetCount() const { return static_cast<int>(Rows.size()); }

const SRow* TAttachment::RowAt(int index) const {
  if (index < 0 || static_cast<ULONG>(index) >= Rows.size()) return nullptr;
  const SRow& row = Rows[static_cast<size_t>(index)];
  return row.cValues >= kColumnCount && row.lpProps ? &row : nullptr;
}

std::string TAttachment::GetFileName(int index) const {
  const SRow* row = RowAt(index);
  if (!row) return {};
  const SPropValue& v = row->lpProps[kColFileName];
  return v.ulPropTag == PR_ATTACH_LONG_FILENAME && v.Value.lpszA ? std::string(v.Value.lpszA) : std::string();
}

int64_t TAttachment::GetSize(int index) const {
  const SRow* row = RowAt(index);
  if (!row) return 0;
  const SPropValue& v = row->lpProps[kColSize];
  return v.ulPropTag == PR_ATTACH_SIZE ? static_cast<int64_t>(v.Value.l) : 0;
}

void TAttachment::CloseAttachment() {
  DataStream.reset();
  Attach.reset();
  DataSize = 0;
  Md5Hex.clear();
  Kept = nullptr;
}

TStream* TAttachment::GetKeptData() const {
  if (Kept) Kept->SetPosition(0);
  return Kept;
}

HRESULT TAttachment::OpenAttachment(int index, TMemoryStream* keep) {
  if (keep) keep->Clear();
  if (const HRESULT hr = OpenCurrent(index); FAILED(hr) || !DataStream) return hr;
  for (TReadAhead& read : Ahead)
    if (read.Number == RowAt(index)->lpProps[kColNum].Value.ul && read.Size == DataSize) {
      Md5Hex = read.Md5Hex;
      Kept = &read.Data;
      return S_OK;
    }
  return DigestCurrent(keep);
}

HRESULT TAttachment::OpenCurrent(int index) {
  CloseAttachment();
  const SRow* row = RowAt(index);
  if (!row || !Message) return MAPI_E_INVALID_PARAMETER;
  const SPropValue& num = row->lpProps[kColNum];
  if (num.ulPropTag != PR_ATTACH_NUM) return MAPI_E_NOT_FOUND;

  HRESULT hr = Message->OpenAttach(num.Value.ul, &IID_IAttachment, MAPI_BEST_ACCESS, Attach.put());
  if (FAILED(hr) || !Attach) {
    Attach.reset();
    return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
  }
  // From here on a failure keeps the attachment current, without data.
  hr = Attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_READWRITE, MAPI_MODIFY,
                            reinterpret_cast<LPUNKNOWN*>(DataStream.put()));
  if (FAILED(hr) || !DataStream) return NoData(FAILED(hr) ? hr : MAPI_E_CALL_FAILED, nullptr);

  ULARGE_INTEGER end;
  if (FAILED(hr = DataStream->Seek(LARGE_INTEGER{0}, STREAM_SEEK_END, &end)) ||
      FAILED(hr = DataStream->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr)))
    return NoData(hr, nullptr);
  if (end.QuadPart > static_cast<ULONGLONG>(std::numeric_limits<int64_t>::max()))
    return NoData(MAPI_E_TOO_BIG, nullptr);
  DataSize = static_cast<int64_t>(end.QuadPart);
  return S_OK;
}

HRESULT TAttachment::DigestCurrent(TMemoryStream* keep) {
  TMemoryStream* copy = keep && DataSize <= kKeptDataLimit ? keep : nullptr;
  if (copy) copy->Reserve(DataSize);
  Md5Hex = DigestStream(DataStream.get(), static_cast<uint64_t>(DataSize), copy);
  if (Md5Hex.empty()) return NoData(MAPI_E_CORRUPT_DATA, keep);
  Kept = copy;
  // Readers of the stream find it at the start of the data.
  if (const HRESULT hr = DataStream->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr); FAILED(hr))
    return NoData(hr, keep);
  return S_OK;
}

HRESULT TAttachment::NoData(HRESULT failure, TMemoryStream* keep) {
  DataStream.reset();
  DataSize = 0;
  Md5Hex.clear();
  Kept = nullptr;
  if (keep) keep->Clear();
  return failure;
}

std::vector<TAttachment::TReadAhead> TAttachment::ReadAhead() {
  std::vector<TReadAhead> ahead;
  int64_t left = kKeptDataLimit;
  for (int i = 0; i < GetCount() && left > 0; ++i) {
    // Larger data are not opened at all (the row's size covers the data).
    if (GetSize(i) > kKeptDataLimit || FAILED(OpenCurrent(i)) || !DataStream || DataSize > left) continue;
    TReadAhead read;
    if (FAILED(DigestCurrent(&read.Data)) || !Kept) continue;
    read.Number = RowAt(i)->lpProps[kColNum].Value.ul;
    read.Size = DataSize;
    read.Md5Hex = Md5Hex;
    left -= DataSize;
    ahead.push_back(std::move(read));
  }
  CloseAttachment();
  return ahead;
}

void TAttachment::UseReadAhead(std::vector<TReadAhead> read_ahead) { Ahead = std::move(read_ahead); }

std::string TAttachment::GetObjectId() {
  std::string id;
  if (Attach) get_named_string(Attach.get(), kObjectId, id);
  return id;
}

HRESULT TAttachment::SetObjectId(const std::string& object_id) {
  return Attach ? set_named_string(Attach.get(), kObjectId, object_id) : MAPI_E_INVALID_OBJECT;
}

HRESULT TAttachment::SetLastModTime(const std::string& last_mod_time) {
  return Attach ? set_named_string(Attach.get(), kLastModTime, last_mod_time) : MAPI_E_INVALID_OBJECT;
}

bool TAttachment::DataChanged() {
  // Without readable data there is nothing to compare, and nothing to send.
  if (!Attach || !DataStream || Md5Hex.empty()) return false;
  std::string stored;
  get_named_string(Attach.get(), kMd5Sum, stored);
  return stored != Md5Hex;
}

bool TAttachment::UpdateChecksum() {
  if (!DataChanged()) return false;
  // True promises that the new digest is stored; when it is not, the change
  // stays visible and the next check reports it again.
  HRESULT hr = set_named_string(Attach.get(), kMd5Sum, Md5Hex);
  if (SUCCEEDED(hr)) hr = Attach->SaveChanges(KEEP_OPEN_READWRITE);
  if (FAILED(hr)) {
    debug_write("The digest of an attachment could not be stored: " + std::to_string(static_cast<int32_t>(hr)));
    return false;
  }
  return true;
}

HRESULT TAttachment::CreateFromStream(const std::string& display_name, const std::string& object_id,
                                      const std::string& last_mod_time, IStream* data, const std::string& owner_id) {
  if (!Message || !data) return MAPI_E_INVALID_PARAMETER;
  ComPtr<IAttach> attach;
  ULONG number = 0;
  HRESULT hr = Message->CreateAttach(nullptr, 0, &number, attach.put());
  if (FAILED(hr) || !attach) return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;

  // The attachment is saved last: on any failure before that it is dropped
  // with its unsaved state. A half-made attachment would pass for the
  // server's one (it carries its object id) and never be fetched again.
  PV value{};
  value.l = ATTACH_BY_VALUE;
  if (FAILED(hr = set_prop(attach.get(), PR_ATTACH_METHOD, value))) return hr;
  value.l = -1;
  if (FAILED(hr = set_prop(attach.get(), PR_RENDERING_POSITION, value))) return hr;
  value.lpszA = const_cast<LPSTR>(display_name.c_str());
  if (FAILED(hr = set_prop(attach.get(), PR_DISPLAY_NAME, value))) return hr;

  ComPtr<IStream> target;
  hr = attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_READWRITE | STGM_CREATE, MAPI_CREATE | MAPI_MODIFY,
                            reinterpret_cast<LPUNKNOWN*>(target.put()));
  if (FAILED(hr) || !target) return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;

  // The whole content from its first byte, digested on the way.
  if (FAILED(hr = data->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr))) return hr;
  TMd5 md5;
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    ULONG got = 0;
    hr = data->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &got);
    if (FAILED(hr)) return hr;
    if (got == 0) break;
    got = std::min<ULONG>(got, static_cast<ULONG>(buffer.size()));
    ULONG written = 0;
    hr = target->Write(buffer.data(), got, &written);
    if (FAILED(hr) || written != got) return FAILED(hr) ? hr : STG_E_MEDIUMFULL;
    md5.Update(buffer.data(), got);
  }
  if (FAILED(hr = target->Commit(STGC_DEFAULT))) return hr;
  target.reset();

  // The digest makes the downloaded data count as sent: it is what the server
  // holds, so the attachment sender must not take it for a local change.
  if (FAILED(hr = set_named_string(attach.get(), kObjectId, object_id)) ||
      FAILED(hr = set_named_string(attach.get(), kLastModTime, last_mod_time)) ||
      FAILED(hr = set_named_string(attach.get(), kMd5Sum, md5.FinalHex())) ||
      (!owner_id.empty() && FAILED(hr = set_named_string(attach.get(), NamedProps::kAttachmentOwnerId, owner_id))) ||
      FAILED(hr = attach->SaveChanges(KEEP_OPEN_READWRITE)))
    return hr;
  return S_OK;
}
