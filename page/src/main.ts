import { createApp } from 'vue'
import App from './App.vue'
import { loadConfig } from './host'
import { followColorScheme } from './settings/colorScheme'
import './styles/main.css'

followColorScheme(document.documentElement)

// Nothing is drawn before the native side has answered; a failed answer leaves the page empty.
loadConfig().then(
  (config) => {
    createApp(App, { config }).mount('#app')
  },
  () => undefined,
)
