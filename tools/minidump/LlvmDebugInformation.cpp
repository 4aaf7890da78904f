// The native build's reader of debug information: LLVM's DWARF and PDB
// libraries, with inlined calls. Compiled only where CMake found LLVM.
#include "tools/minidump/DebugInformation.h"

#include <llvm/DebugInfo/DIContext.h>
#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/DebugInfo/PDB/IPDBEnumChildren.h>
#include <llvm/DebugInfo/PDB/IPDBLineNumber.h>
#include <llvm/DebugInfo/PDB/IPDBSession.h>
#include <llvm/DebugInfo/PDB/IPDBSourceFile.h>
#include <llvm/DebugInfo/PDB/Native/NativeSession.h>
#include <llvm/DebugInfo/PDB/PDBSymbol.h>
#include <llvm/DebugInfo/PDB/PDBSymbolFunc.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/MemoryBuffer.h>

#include "tools/minidump/ModuleImages.h"

namespace minidump {
namespace {

// Bad debug information is read as far as it is sound; LLVM's complaints
// about the rest are not the report's.
void ignoreError(llvm::Error error) { llvm::consumeError(std::move(error)); }

std::string functionName(const char* name) {
    if (!name || std::string(name) == llvm::DILineInfo::BadString) return std::string();
    return readableFunctionName(name);
}

class LlvmDwarf : public DebugInformation {
public:
    explicit LlvmDwarf(DwarfSections sections) : sections_(std::move(sections)) {
        llvm::StringMap<std::unique_ptr<llvm::MemoryBuffer>> buffers;
        for (const auto& [name, bytes] : sections_.sections)
            buffers[name] = llvm::MemoryBuffer::getMemBuffer(
                llvm::StringRef(reinterpret_cast<const char*>(bytes.data()), bytes.size()), name, false);
        context_ = llvm::DWARFContext::create(buffers, 8, true, ignoreError, ignoreError);
    }

    bool usable() const { return context_ && context_->getNumCompileUnits() > 0; }

    std::vector<SourceFrame> framesAt(uint32_t rva) const override {
        llvm::DILineInfoSpecifier specifier(llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath,
                                            llvm::DILineInfoSpecifier::FunctionNameKind::LinkageName);
        const llvm::object::SectionedAddress address{sections_.imageBase + rva,
                                                     llvm::object::SectionedAddress::UndefSection};
        llvm::DIInliningInfo inlining = context_->getInliningInfoForAddress(address, specifier);
        std::vector<SourceFrame> frames;
        for (uint32_t i = 0; i < inlining.getNumberOfFrames(); ++i) {
            const llvm::DILineInfo& line = inlining.getFrame(i);
            if (line.FileName == llvm::DILineInfo::BadString && line.Line == 0) continue;
            SourceFrame frame;
            frame.function = functionName(line.FunctionName.c_str());
            if (line.FileName != llvm::DILineInfo::BadString) frame.file = line.FileName;
            frame.line = line.Line;
            frame.column = line.Column;
            frames.push_back(std::move(frame));
        }
        return frames;
    }
    const char* reader() const override { return "DWARF (LLVM)"; }

private:
    DwarfSections sections_;  // the buffers LLVM reads point into these
    std::unique_ptr<llvm::DWARFContext> context_;
};

class LlvmPdb : public DebugInformation {
public:
    explicit LlvmPdb(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
        std::unique_ptr<llvm::MemoryBuffer> buffer = llvm::MemoryBuffer::getMemBuffer(
            llvm::StringRef(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()), "pdb", false);
        if (llvm::Error error = llvm::pdb::NativeSession::createFromPdb(std::move(buffer), session_)) {
            ignoreError(std::move(error));
            session_.reset();
            return;
        }
        // Addresses are RVAs: the image loads at 0 as far as the session knows.
        session_->setLoadAddress(0);
    }

    bool usable() const { return session_ != nullptr; }

    std::vector<SourceFrame> framesAt(uint32_t rva) const override {
        std::vector<SourceFrame> frames;
        std::unique_ptr<llvm::pdb::IPDBEnumLineNumbers> lines = session_->findLineNumbersByRVA(rva, 1);
        if (!lines || lines->getChildCount() == 0) return frames;
        std::unique_ptr<llvm::pdb::IPDBLineNumber> line = lines->getNext();
        std::unique_ptr<llvm::pdb::PDBSymbol> function =
            session_->findSymbolByRVA(rva, llvm::pdb::PDB_SymType::Function);
        // The calls inlined at the address, innermost first; the module's own
        // line table gives the outermost function's line.
        if (function) {
            if (std::unique_ptr<llvm::pdb::IPDBEnumSymbols> inlined = function->findInlineFramesByVA(rva)) {
                while (std::unique_ptr<llvm::pdb::PDBSymbol> site = inlined->getNext()) {
                    std::unique_ptr<llvm::pdb::IPDBEnumLineNumbers> siteLines = site->findInlineeLinesByVA(rva, 1);
                    if (!siteLines || siteLines->getChildCount() == 0) break;
                    frames.push_back(frameOf(site->getName(), *siteLines->getNext()));
                }
            }
        }
        frames.push_back(frameOf(function ? function->getName() : std::string(), *line));
        return frames;
    }
    const char* reader() const override { return "PDB (LLVM)"; }

private:
    SourceFrame frameOf(const std::string& function, const llvm::pdb::IPDBLineNumber& line) const {
        SourceFrame frame;
        frame.function = function.empty() ? std::string() : readableFunctionName(function);
        if (std::unique_ptr<llvm::pdb::IPDBSourceFile> file = session_->getSourceFileById(line.getSourceFileId()))
            frame.file = file->getFileName();
        frame.line = line.getLineNumber();
        frame.column = line.getColumnNumber();
        return frame;
    }

    std::vector<uint8_t> bytes_;  // the buffer the session reads
    std::unique_ptr<llvm::pdb::IPDBSession> session_;
};

}  // namespace

std::unique_ptr<DebugInformation> openDwarfWithLlvm(const DwarfSections& sections) {
    auto reader = std::make_unique<LlvmDwarf>(sections);
    if (!reader->usable()) return nullptr;
    return reader;
}

std::unique_ptr<DebugInformation> openPdbWithLlvm(const PdbFile& pdb) {
    auto reader = std::make_unique<LlvmPdb>(pdb.bytes());
    if (!reader->usable()) return nullptr;
    return reader;
}

bool readsDebugInformationWithLlvm() { return true; }

}  // namespace minidump
