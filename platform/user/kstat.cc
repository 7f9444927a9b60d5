/*
 * The user-level kstat library.  kstat_open takes a copy of the machine's
 * chain of kstat headers; kstat_read fetches one kstat's data into memory the
 * handle owns (ks_data), replacing the previous snapshot; kstat_close frees
 * everything the handle holds.
 */
#include "lwuser.h"
#include "lwproto.h"
#include "lwtransport.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace
{

/* Per-kstat storage of the library, behind ks_private. */
struct ks_store {
    // ks_data points into this array for a named kstat, and into s_raw for any other type, so the
    // store must live as long as ks_data is in use.
    std::vector<kstat_named_t> s_named;
    std::vector<std::string> s_strings; /* KSTAT_DATA_STRING values */
    std::vector<uint8_t> s_raw;
};

// Cuts a name to KSTAT_STRLEN - 1 characters and always ends it with a NUL. The wire form allows
// up to 64 bytes, so a longer name is shortened here rather than refused.
void copy_name(char *dst, const std::string &src)
{
    size_t n = src.size() < KSTAT_STRLEN - 1 ? src.size() : KSTAT_STRLEN - 1;
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

/* Reads one header of the wire form into ksp; false when it is malformed. */
bool get_header(lwp_reader &r, kstat_t *ksp)
{
    // The reads below must stay in wire order, since each one consumes its field. After a short
    // read the fields are only zeros, so ksp is usable only when this returns true.
    ksp->ks_kid = r.get_i32();
    copy_name(ksp->ks_module, r.get_str(64));
    ksp->ks_instance = r.get_i32();
    copy_name(ksp->ks_name, r.get_str(64));
    ksp->ks_type = (uchar_t)r.get_u32();
    copy_name(ksp->ks_class, r.get_str(64));
    ksp->ks_flags = (uchar_t)r.get_u32();
    ksp->ks_ndata = r.get_u32();
    ksp->ks_data_size = (size_t)r.get_u64();
    ksp->ks_crtime = r.get_i64();
    return !r.r_bad;
}

// Drops the snapshot and clears both pointers, so a second call does nothing. A kstat that was
// never read has a null ks_private, which delete accepts.
void free_store(kstat_t *ksp)
{
    delete static_cast<ks_store *>(ksp->ks_private);
    ksp->ks_private = nullptr;
    ksp->ks_data = nullptr;
}

/* Asks the machine for one kstat's data; an errno, 0 when the reply is there. */
int call_read(const kstat_t *ksp, lw_reply *rep)
{
    lwp_writer w;
    w.put_i32(ksp->ks_kid);
    int error = lw_call(LWP_KSTAT_READ, w.w_buf.data(), w.w_buf.size(), rep);
    // Two failures are merged here: the transport's errno, and a -1 from the machine. EIO stands
    // in when the reply names no error, so a failed call never comes back as 0.
    if (error == 0 && rep->rp_result == -1)
        error = rep->rp_error != 0 ? (int)rep->rp_error : EIO;
    return error;
}

/* One named value; an unknown data type marks the reader bad. */
void get_named_value(lwp_reader &r, kstat_named_t *kn, ks_store *st)
{
    switch (kn->data_type) {
    case KSTAT_DATA_CHAR: {
        size_t len;
        bool present;
        const uint8_t *p = r.get_bytes(&len, &present, sizeof(kn->value.c));
        // A value shorter than the field leaves zeros behind it, because get_named hands in a
        // zeroed kn.
        if (len != 0)
            memcpy(kn->value.c, p, len);
        break;
    }
    case KSTAT_DATA_INT32:
        kn->value.i32 = r.get_i32();
        break;
    case KSTAT_DATA_UINT32:
        kn->value.ui32 = r.get_u32();
        break;
    case KSTAT_DATA_INT64:
        kn->value.i64 = r.get_i64();
        break;
    case KSTAT_DATA_UINT64:
        kn->value.ui64 = r.get_u64();
        break;
    case KSTAT_DATA_STRING:
        st->s_strings.push_back(r.get_str());
        // A short std::string may keep its characters inside the object itself, so this pointer
        // holds only while s_strings does not reallocate. The length counts the NUL: "up" gives 3.
        kn->value.str.addr.ptr = st->s_strings.back().data();
        kn->value.str.len = (uint32_t)st->s_strings.back().size() + 1;
        break;
    default:
        // The size of an unknown value cannot be told, so nothing after it could be read. Marking
        // the reader bad also ends the loop in get_named.
        r.r_bad = true;
        break;
    }
}

void get_named(lwp_reader &r, ks_store *st)
{
    uint32_t n = r.get_u32();
    if (n > LWP_PAYLOAD_MAX / 8)
        r.r_bad = true;
    /* The strings stay where the named values point: no reallocation below. */
    st->s_strings.reserve(n);
    for (uint32_t i = 0; i < n && !r.r_bad; i++) {
        kstat_named_t kn{};
        copy_name(kn.name, r.get_str(64));
        kn.data_type = (uchar_t)r.get_u32();
        get_named_value(r, &kn, st);
        // s_named may grow and move freely: string values point into s_strings, not into this
        // array.
        st->s_named.push_back(kn);
    }
}

void get_raw(lwp_reader &r, ks_store *st)
{
    size_t len;
    bool present;
    const uint8_t *p = r.get_bytes(&len, &present, LWP_PAYLOAD_MAX);
    if (len != 0)
        st->s_raw.assign(p, p + len);
}

/* The new snapshot replaces the kstat's previous one. */
void take_store(kstat_t *ksp, ks_store *st, const kstat_t *hdr, hrtime_t snaptime)
{
    // From here ksp owns st, and pointers into the old snapshot are dead. Only type, flags, data,
    // counts and snaptime change; the name, kid and chain link stay as kstat_open set them.
    free_store(ksp);
    ksp->ks_private = st;
    ksp->ks_type = hdr->ks_type;
    ksp->ks_flags = hdr->ks_flags;
    ksp->ks_snaptime = snaptime;
    if (hdr->ks_type == KSTAT_TYPE_NAMED) {
        ksp->ks_data = st->s_named.data();
        // The count comes from the entries that were decoded, not from the header's ks_ndata.
        ksp->ks_ndata = (uint_t)st->s_named.size();
        ksp->ks_data_size = st->s_named.size() * sizeof(kstat_named_t);
    } else {
        ksp->ks_data = st->s_raw.data();
        ksp->ks_ndata = hdr->ks_ndata;
        ksp->ks_data_size = st->s_raw.size();
    }
}

} // namespace

kstat_ctl_t *kstat_open(void)
{
    lwp_writer w;
    lw_reply rep;
    int error = lw_call(LWP_KSTAT_CHAIN, w.w_buf.data(), w.w_buf.size(), &rep);
    if (error == 0 && rep.rp_result == -1)
        error = rep.rp_error != 0 ? (int)rep.rp_error : EIO;
    if (error != 0) {
        errno = error;
        return nullptr;
    }
    lwp_reader r(rep.rp_payload.data(), rep.rp_payload.size());
    uint32_t n = r.get_u32();
    kstat_ctl_t *kc = new kstat_ctl_t{rep.rp_result, nullptr, -1};
    // tail is the address of the link to fill next, so the first kstat needs no special case and
    // the chain keeps the machine's order.
    kstat_t **tail = &kc->kc_chain;
    for (uint32_t i = 0; i < n && !r.r_bad; i++) {
        kstat_t *ksp = new kstat_t{};
        if (!get_header(r, ksp)) {
            delete ksp;
            break;
        }
        *tail = ksp;
        tail = &ksp->ks_next;
    }
    // Catches a malformed header, a short payload and leftover bytes alike. The partial chain is
    // freed before errno is set, so the cleanup cannot overwrite EPROTO.
    if (!r.done()) {
        kstat_close(kc);
        errno = EPROTO;
        return nullptr;
    }
    return kc;
}

// Returns the first match in chain order. A null module, an instance of -1 or a null name matches
// anything.
kstat_t *kstat_lookup(kstat_ctl_t *kc, const char *module, int instance, const char *name)
{
    if (kc == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    for (kstat_t *ksp = kc->kc_chain; ksp != nullptr; ksp = ksp->ks_next) {
        if (module != nullptr && strcmp(ksp->ks_module, module) != 0)
            continue;
        if (instance != -1 && ksp->ks_instance != instance)
            continue;
        if (name != nullptr && strcmp(ksp->ks_name, name) != 0)
            continue;
        return ksp;
    }
    errno = ENOENT;
    return nullptr;
}

int kstat_read(kstat_ctl_t *kc, kstat_t *ksp, void *buf)
{
    if (kc == nullptr || ksp == nullptr) {
        errno = EINVAL;
        return -1;
    }
    lw_reply rep;
    int error = call_read(ksp, &rep);
    if (error != 0) {
        errno = error;
        return -1;
    }
    lwp_reader r(rep.rp_payload.data(), rep.rp_payload.size());
    kstat_t hdr{};
    if (!get_header(r, &hdr)) {
        errno = EPROTO;
        return -1;
    }
    hrtime_t snaptime = r.get_i64();
    auto *st = new ks_store;
    if (hdr.ks_type == KSTAT_TYPE_NAMED)
        get_named(r, st);
    else
        get_raw(r, st);
    // The old snapshot is still untouched here, so a failed read leaves the kstat's earlier data
    // valid.
    if (!r.done()) {
        delete st;
        errno = EPROTO;
        return -1;
    }
    take_store(ksp, st, &hdr, snaptime);
    // buf must hold the new ks_data_size, which may differ from the previous one. The copy is
    // shallow: string values in buf still point into the store and die with the next kstat_read or
    // kstat_close.
    if (buf != nullptr && ksp->ks_data_size != 0)
        memcpy(buf, ksp->ks_data, ksp->ks_data_size);
    return kc->kc_chain_id;
}

// Needs a named kstat that kstat_read has filled; before that ks_data is null and the result is
// EINVAL. The returned entry lies in the snapshot, so it must be looked up again after each read.
void *kstat_data_lookup(kstat_t *ksp, const char *name)
{
    if (ksp == nullptr || name == nullptr || ksp->ks_type != KSTAT_TYPE_NAMED ||
        ksp->ks_data == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    kstat_named_t *kn = KSTAT_NAMED_PTR(ksp);
    for (uint_t i = 0; i < ksp->ks_ndata; i++) {
        if (strcmp(kn[i].name, name) == 0)
            return &kn[i];
    }
    errno = ENOENT;
    return nullptr;
}

int kstat_close(kstat_ctl_t *kc)
{
    if (kc == nullptr)
        return 0;
    kstat_t *ksp = kc->kc_chain;
    while (ksp != nullptr) {
        // The link is saved first because ksp is deleted before the loop moves on.
        kstat_t *next = ksp->ks_next;
        free_store(ksp);
        delete ksp;
        ksp = next;
    }
    delete kc;
    return 0;
}
