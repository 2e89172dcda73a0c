import QtQuick

// A polyline of `data`: lo = 0.8 × minimum, hi = 1.2 × maximum, range = max(hi, lo + 1) − lo;
// point j of n at x = width × j / (n − 1), y = height − (height − 4) × (value − lo) / range − 2.
// Fewer than two values draw nothing.
Canvas {
    id: spark
    property var data: []
    property color lineColor: theme.studioRedSoft

    // The points as the formula gives them (also read by tests).
    function points() {
        const n = data.length
        if (n < 2)
            return []
        let min = data[0], max = data[0]
        for (let i = 1; i < n; ++i) {
            min = Math.min(min, data[i])
            max = Math.max(max, data[i])
        }
        const lo = 0.8 * min
        const hi = 1.2 * max
        const range = Math.max(hi, lo + 1) - lo
        const result = []
        for (let j = 0; j < n; ++j)
            result.push(Qt.point(width * j / (n - 1), height - (height - 4) * (data[j] - lo) / range - 2))
        return result
    }

    onDataChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const p = points()
        if (p.length < 2)
            return
        ctx.strokeStyle = lineColor
        ctx.lineWidth = 2
        ctx.lineJoin = "round"
        ctx.beginPath()
        ctx.moveTo(p[0].x, p[0].y)
        for (let i = 1; i < p.length; ++i)
            ctx.lineTo(p[i].x, p[i].y)
        ctx.stroke()
    }
}
