/*
 * Fills a startup record in one call to set(), which builds the attribute list before the record
 * points at it; the destructor frees the list.
 */
#include "platform/standard_handles_windows.h"

#include "platform/win32.h"

namespace qirv::platform::detail {

StandardHandlesOnly::~StandardHandlesOnly() {
    if (attrs_) ::DeleteProcThreadAttributeList(attrs_);
}

Result<void> StandardHandlesOnly::set(HANDLE in, HANDLE out, HANDLE error) {
    handles_ = {in, out, error};
    // The first call only measures: it fails by design and leaves the needed byte count here.
    SIZE_T attr_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    attr_buf_.resize(attr_size);
    auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf_.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size))
        return last_os_error();
    // Kept only once initialised, so the destructor never deletes a list that was not set up.
    attrs_ = attrs;
    if (!::UpdateProcThreadAttribute(attrs_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     sizeof(HANDLE) * handles_.size(), nullptr, nullptr))
        return last_os_error();
    // The size of the extended structure, though info() returns its inner part.
    si_.StartupInfo.cb = sizeof si_;
    si_.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si_.StartupInfo.hStdInput = in;
    si_.StartupInfo.hStdOutput = out;
    si_.StartupInfo.hStdError = error;
    si_.lpAttributeList = attrs_;
    return ok();
}

}  // namespace qirv::platform::detail
