// A host's legacy class named like the library's step base, with out-of-line members of
// the same names: it must neither clash with nor replace the library's.
class SequenceBase {
public:
    virtual ~SequenceBase();
    virtual bool Next();
    virtual bool IsStopped();
};

SequenceBase::~SequenceBase() = default;

bool SequenceBase::Next() {
    return false;
}

bool SequenceBase::IsStopped() {
    return true;
}

bool RunLegacySequenceBase() {
    SequenceBase legacy;
    return !legacy.Next() && legacy.IsStopped();
}
