import { z } from 'zod'

// The panel's security policy allows no evaluated script; this must run before any schema exists.
z.config({ jitless: true })

export { z }
