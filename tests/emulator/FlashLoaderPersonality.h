// The fingerprint disk's flash loader as a SCSI target personality: it takes
// the disk controller's vendor blocks (opcode FC). A block with data stores
// the data (in arrival order); a block that reads gets the loader's status
// reply (by default 90 00), at most as many bytes as asked for. Any other
// opcode gets CHECK CONDITION.
#pragma once

#include <mutex>
#include <vector>

#include "ScsiTargetEmulator.h"

namespace scsiemu {

class FlashLoaderPersonality : public ScsiPersonality {
public:
    ScsiReply execute(const ScsiCommand& command) override {
        std::lock_guard<std::mutex> l(m_mutex);
        ScsiReply r;
        if (command.cdb.empty() || command.cdb[0] != 0xFC) {
            r.status = kStatusCheckCondition;
            r.sense = fixedSense(0x05, 0x20, 0x00);
            return r;
        }
        m_blocks.push_back(command.cdb);
        if (command.dir == DataDir::ToDevice) m_data.push_back(command.dataOut);
        if (command.dir == DataDir::FromDevice) {
            r.dataIn = m_reply;
            if (r.dataIn.size() > command.dataInLen) r.dataIn.resize(command.dataInLen);
        }
        return r;
    }
    void setReply(Bytes reply) {
        std::lock_guard<std::mutex> l(m_mutex);
        m_reply = std::move(reply);
    }
    std::vector<Bytes> blocks() const {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_blocks;
    }
    std::vector<Bytes> data() const {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_data;
    }

private:
    mutable std::mutex m_mutex;
    Bytes m_reply = {0x90, 0x00};
    std::vector<Bytes> m_blocks;
    std::vector<Bytes> m_data;
};

}  // namespace scsiemu
