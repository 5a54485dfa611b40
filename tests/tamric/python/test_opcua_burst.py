"""A tight burst of zero-timeout writes from a fresh publisher to a node the
server answers at once: none is refused, nothing is logged as an error, and
the last value is the one the server keeps."""
import pyqamapi
import tamric_support as ts

TYPE = "M5PosMeasurements"
BURST = 2000


def test_a_fresh_publishers_burst_of_zero_timeout_writes_loses_none(opcua, closing, capfd):
    cls = ts.cls(TYPE)
    uri = opcua.endpoint + "?node=ns=1;s=M5PosMeasurements.position"
    pub = closing(cls.staticGetPublisher(opcua.factory, uri, pyqamapi.PsQoSList(), opcua.properties))
    sub = closing(cls.staticGetSubscriber(opcua.factory, uri, pyqamapi.PsQoSList(), opcua.properties))
    field = ts.CATALOGUE[TYPE][0]
    sample = pub.createDataEntity()
    for i in range(1, BURST + 1):
        field.set(sample, float(i))
        pub.publish(sample, 0.0)
    # Answered after the burst's writes, so their outcome is known when it returns.
    pub.publish(sample, 10.0)
    everything = cls.staticGetDataEventFilter()
    assert ts.wait_until(lambda: any(
        e.hasValidData() and field.get(e.data) == float(BURST) for e in sub.readDataEvents(everything, 0, 0.5)))
    said = capfd.readouterr().err
    assert "ERROR" not in said and "refus" not in said, said[:3000]
