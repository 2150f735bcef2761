// The file attachments of one item, for the synchronisation: lists the item's
// attachments stored by value, opens one with its data stream, size and MD5
// digest, reads and writes the attachment's server id and modification stamp,
// tells whether its data changed since it was last checked for sending, and
// creates new attachments from downloaded data.
//
// Three named strings on an attachment carry its synchronisation state:
// "object_id" (its server id), "lastmodtime" (the server's modification
// stamp) and "md5sum" (the digest of its data at the last check).
//
// One object serves one item for one pass and is used by one thread at a
// time. The rows are a snapshot taken by Open: attachments created afterwards
// need a new object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/common/streams.h"
#include "platform/mapi/mapi.h"

class TAttachment {
 public:
  TAttachment() = default;
  ~TAttachment() = default;
  TAttachment(const TAttachment&) = delete;
  TAttachment& operator=(const TAttachment&) = delete;

  // Binds the object to the item and loads the rows of its attachments by
  // value (none when the item has no attachments). Forgets any earlier item,
  // rows and current attachment.
  void Open(IMessage* message);
  // True when the item's PR_HASATTACH is present and true.
  bool HasAttachments();
  // The number of loaded rows.
  int GetCount() const;
  // The row's PR_ATTACH_LONG_FILENAME; empty when it has none or the index is
  // out of range.
  std::string GetFileName(int index) const;
  // The row's PR_ATTACH_SIZE; 0 when absent or the index is out of range.
  int64_t GetSize(int index) const;

  // Data of at most this many bytes are kept by OpenAttachment when asked.
  static constexpr int64_t kKeptDataLimit = int64_t{512} << 10;

  // Makes the row's attachment the current one: opens it and its data
  // stream, learns the data's length and digests the data. On any failure the
  // earlier current attachment is forgotten all the same; the attachment
  // itself stays current when only its data could not be read, so that its
  // named strings can still be read, but it has no stream and no digest.
  // keep, when given, is emptied and receives data of at most
  // kKeptDataLimit bytes as they are digested (a caller that sends them then
  // reads the store once; its buffer is reused from one attachment to the
  // next). S_OK, or the failure of the step that failed.
  HRESULT OpenAttachment(int index, TMemoryStream* keep = nullptr);

  // The data of one attachment read ahead of its turn, with their length and
  // digest.
  struct TReadAhead {
    ULONG Number = 0;  // PR_ATTACH_NUM
    int64_t Size = 0;
    std::string Md5Hex;
    TMemoryStream Data;
  };
  // Reads the data of the loaded rows' attachments, in order, with their
  // digests, while their total stays within kKeptDataLimit; attachments
  // whose data do not fit or cannot be read are left out. Leaves no current
  // attachment.
  std::vector<TReadAhead> ReadAhead();
  // Data that ReadAhead read through another object bound to the same
  // version of the item (on another thread, say): OpenAttachment takes an
  // attachment's data, length and digest from them instead of reading the
  // store again, when the attachment's number and data length agree. Call
  // after Open.
  void UseReadAhead(std::vector<TReadAhead> read_ahead);
  // A new reference to the current attachment; empty when there is none.
  ComPtr<IAttach> GetAttach() const { return Attach; }
  // A new reference to the current attachment's data stream, opened for
  // reading and writing, positioned at the start of the data by
  // OpenAttachment; empty when the data could not be read.
  ComPtr<IStream> GetDataStream() const { return DataStream; }
  // The current attachment's data as OpenAttachment kept them, positioned
  // at their start; null when they were not kept.
  TStream* GetKeptData() const;
  // The length of the current attachment's data in bytes (0 without one).
  int64_t GetDataSize() const { return DataSize; }
  // The digest of the current attachment's data as 32 upper-case hexadecimal
  // digits; empty when the data could not be read in full.
  const std::string& GetMd5Hex() const { return Md5Hex; }

  // The current attachment's "object_id"; empty when absent.
  std::string GetObjectId();
  // Write "object_id" / "lastmodtime" on the current attachment without
  // saving it. MAPI_E_INVALID_OBJECT without a current attachment.
  HRESULT SetObjectId(const std::string& object_id);
  HRESULT SetLastModTime(const std::string& last_mod_time);

  // True when the current attachment's data differ from what was last sent:
  // its stored "md5sum" differs from the digest of its data. Writes nothing.
  // False without a current attachment or when its data could not be read in
  // full: an attachment that cannot be read is never reported as changed.
  bool DataChanged();
  // True when the current attachment's data changed since the last check:
  // its stored "md5sum" differs from the digest of its data. The new digest
  // is then written and the attachment saved (KEEP_OPEN_READWRITE) before the
  // caller sends anything, so a failed upload is not retried until the data
  // change again. False, writing nothing, when the digests agree, and also
  // when there is no current attachment or its data could not be read in
  // full: an attachment that cannot be read is never reported as changed.
  // False too (logged) when the digest cannot be written or the attachment
  // not saved: the change is then reported again by the next check.
  // The stored digest becomes durable with the item's own save.
  bool UpdateChecksum();

  // Adds a new attachment by value to the item: display name, no file name,
  // the whole content of data (read from its first byte), "object_id",
  // "lastmodtime", and as "md5sum" the digest of that content, since it
  // equals what the server holds. Saves the attachment (KEEP_OPEN_READWRITE),
  // not the item. When the attachment cannot be created, or its content
  // cannot be written in full, the item is left without it (so a later
  // download can try again) and the failure is returned. owner_id, when not
  // empty, names the server object the attachment belongs to, where that is
  // not the item itself (an occurrence written into its series master).
  HRESULT CreateFromStream(const std::string& display_name, const std::string& object_id,
                           const std::string& last_mod_time, IStream* data, const std::string& owner_id = {});

 private:
  // Forgets the current attachment, its stream, size and digest.
  void CloseAttachment();
  // The first steps of OpenAttachment: the row's attachment becomes the
  // current one with its data stream and length (on failure as there).
  HRESULT OpenCurrent(int index);
  // The last step of OpenAttachment: digests the current data stream (kept
  // in keep when given and small enough) and rewinds it.
  HRESULT DigestCurrent(TMemoryStream* keep);
  // Forgets the current attachment's data after a failure, which it returns.
  HRESULT NoData(HRESULT failure, TMemoryStream* keep);
  const SRow* RowAt(int index) const;

  ComPtr<IMessage> Message;    // the item
  ComPtr<IMAPITable> Table;    // the item's attachment table
  RowSetPtr Rows;              // the loaded rows: the attachments by value
  ComPtr<IAttach> Attach;      // the current attachment
  ComPtr<IStream> DataStream;  // its PR_ATTACH_DATA_BIN, read-write
  int64_t DataSize = 0;        // the length of that data in bytes
  std::string Md5Hex;          // the data's digest, upper-case hexadecimal
  TMemoryStream* Kept = nullptr;  // the caller's copy of the data, when kept
  std::vector<TReadAhead> Ahead;  // data read ahead (UseReadAhead)
};
