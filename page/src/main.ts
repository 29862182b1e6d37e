import { createApp } from 'vue'
import App from './App.vue'
import { loadConfig } from './host'
import './styles'

// Nothing is drawn before the shell has answered; a failure leaves the page empty.
void loadConfig().then((config) => {
  createApp(App, { config }).mount('#app')
})
